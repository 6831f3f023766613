#!/usr/bin/env bash
# Measures node-users side by side in one run against its floor (the same reads, split and one
# write(2) per entry, and no checks) and against two mawk programs an operator might write
# instead, one with node-users' checks but the checksum and one with none: wall time,
# instructions, write(2) calls per entry and peak memory; -o FILE against a redirection into
# FILE; -o over an old FILE, 1% of its nodes changed, against -o into a new FILE; and --jwt
# against its floor, across threads, and over its own unchanged output. The report
# names the machine, the date and the commit: keep a run that a change relies on
# as bench/records/YYYY-MM-DD-WHAT.txt.
# Usage: bench/bench.sh [LINES]    (default 1000000)
#        EARLIER=DIR bench/bench.sh [LINES]
# With EARLIER, the build folder of an earlier commit (made by this script there), its
# node-users and floor take their turns too, output to /dev/null, as do its --jwt -j 1 and its
# --jwt-dir reruns: a change is then measured against the program before it in the same minutes,
# whatever the machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-1000000}

for tool in mawk:mawk perl:perl-base strace:strace /usr/bin/time:time valgrind:valgrind \
  taskset:util-linux cmake:cmake; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "bench.sh: ${tool%%:*} is missing: install the Debian package ${tool#*:}" >&2; exit 1; }
done

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target node-users bench-floor bench-jwt-floor bench-jwt-keys bench-jwt-dir-floor \
  >/dev/null
program=$PWD/build/node-users
floor=$PWD/build/bench/bench-floor
earlier=${EARLIER:+$(cd "$EARLIER" && pwd)}
earlier_floor=
if [[ -n $earlier ]]; then
  # The floor stands in bench/ since the tests, fuzzer and benchmark have folders of their own.
  for earlier_floor in "$earlier/bench/bench-floor" "$earlier/bench-floor" ""; do
    [[ -x $earlier_floor ]] && break
  done
  [[ -x $earlier/node-users && -n $earlier_floor ]] ||
    { echo "bench.sh: no node-users and bench-floor in $EARLIER" >&2; exit 1; }
fi
# A build that knows --no-revoke refuses, without it, a rerun that leaves renamed nodes' JWTs
# valid; one from before it knows no such option.
earlier_no_revoke=()
if [[ -n $earlier ]]; then
  usage=$("$earlier/node-users" --no-revoke </dev/null 2>&1 || true)
  [[ $usage == *"unknown option"* ]] || earlier_no_revoke=(--no-revoke)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Node lines as an inventory would have them: a dotted address, a name of its own and a user
# NKey of its own, made as nats-server expects (prefix, 32 bytes, CRC-16/XMODEM, base32). mawk
# has no bitwise operators for the checksum; perl, part of every Debian system, has. The names
# are one token of 12 bytes; deep.txt has the same keys under names of three tokens that share
# their first two with other lines'.
perl bench/nodes.pl "$lines" >"$work/nodes.txt"
mawk -F, '{ n = NR - 1
  printf "%s,site%04d.rack%02d.node%07d,%s\n", $1, int(n / 2000), int(n / 100) % 20, n, $3 }' \
  "$work/nodes.txt" >"$work/deep.txt"
head -n 1000 "$work/nodes.txt" >"$work/nodes-1e3.txt"
# As many lines, all with the first line's key: one entry, and a message for every other line.
mawk -F, 'NR == 1 { key = $3 } { print $1 "," $2 "," key }' "$work/nodes.txt" >"$work/one-key.txt"

# The same entries in mawk, flushed after each entry so that, like node-users, each entry leaves
# as soon as its line has arrived. The first program checks nothing.
cat >"$work/plain.awk" <<'AWK'
BEGIN { FS = ","; marker = "nkey-user=" }
{ sub(/\r$/, "") }
NF < 3 { next }
{
  at = index($3, marker)
  if (at == 0) next
  key = substr($3, at + length(marker))
  if ((at = index(key, marker)) > 0) key = substr(key, 1, at - 1)
  printf "\n{\n\t# %s\n\tnkey: %s\n\tpermissions: {\n\t\tpublish: {\n\t\t\t\tallow: [\"central.>\",\"errorCentral.>\",\"%s.>\"]\n\t\t}\n\t\tsubscribe: {\n\t\t\t\tallow: [\"central.>\",\"errorCentral.>\",\"%s.>\"]\n\t\t}\n\t}\n}\n", $2, key, $2, $2
  fflush()
}
AWK
# The second has node-users' checks, all but the key's checksum, and its overlap warnings.
cat >"$work/checked.awk" <<'AWK'
BEGIN {
  FS = ","; marker = "nkey-user="
  # The blank and the UTF-8 forms of Unicode White_Space above ASCII.
  space = " |\302[\205\240]|\341\232\200|\342\200[\200-\212\250\251\257]|\342\201\237|\343\200\200"
}
{ sub(/\r$/, "") }
/^#/ || NF < 3 { next }
{
  at = index($3, marker)
  if (at == 0) { print "line " NR ": no key marker" > "/dev/stderr"; bad = 1; next }
  key = substr($3, at + length(marker))
  if ((at = index(key, marker)) > 0) key = substr(key, 1, at - 1)
  name = $2
  if (name ~ /["\\*>\001-\037\177]/ || name == "" || name ~ space || name ~ /^\.|\.$|\.\./ ||
      name ~ /^[$_]/ || length(name) > 255) {
    print "line " NR ": bad name" > "/dev/stderr"; bad = 1; next
  }
  # The key's form, but not its checksum.
  if (length(key) != 56 || key !~ /^U/ || key ~ /[^A-Z2-7]/) {
    print "line " NR ": bad key" > "/dev/stderr"; bad = 1; next
  }
  if (key in given) { print "line " NR ": key given on line " given[key] > "/dev/stderr"; bad = 1; next }
  given[key] = NR
  printf "\n{\n\t# %s\n\tnkey: %s\n\tpermissions: {\n\t\tpublish: {\n\t\t\t\tallow: [\"central.>\",\"errorCentral.>\",\"%s.>\"]\n\t\t}\n\t\tsubscribe: {\n\t\t\t\tallow: [\"central.>\",\"errorCentral.>\",\"%s.>\"]\n\t\t}\n\t}\n}\n", name, key, name, name
  fflush()
  # Overlaps: the same name, an earlier name that is a dotted prefix of this one, or this one a
  # dotted prefix of an earlier name.
  overlap = (name in named) ? named[name] : 0
  if ((name in below) && (overlap == 0 || below[name] < overlap)) overlap = below[name]
  n = split(name, tokens, ".")
  prefix = tokens[1]
  for (i = 1; i < n; i++) {
    if ((prefix in named) && (overlap == 0 || named[prefix] < overlap)) overlap = named[prefix]
    if (!(prefix in below)) below[prefix] = NR
    prefix = prefix "." tokens[i + 1]
  }
  if (!(name in named)) named[name] = NR
  if (overlap) print "line " NR ": overlaps line " overlap > "/dev/stderr"
  entries++
}
END { exit bad || !entries }
AWK
plain="mawk -f $work/plain.awk"
checked="mawk -f $work/checked.awk"

for input in deep nodes; do
  "$program" <"$work/$input.txt" >"$work/ours.conf"
  for other in "$floor" "$plain" "$checked"; do
    $other <"$work/$input.txt" >"$work/theirs.conf"
    cmp -s "$work/ours.conf" "$work/theirs.conf" ||
      { echo "bench.sh: $other writes other entries than node-users for $input.txt" >&2; exit 1; }
  done
done
echo "bench.sh of $(date -u +%Y-%m-%d), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "machine: $(uname -srm), $(nproc) CPUs seen, $(mawk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
if [[ -n $earlier ]]; then
  earlier_source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$earlier/CMakeCache.txt" 2>/dev/null)
  echo "earlier: commit $(git -C "${earlier_source:-.}" rev-parse --short HEAD 2>/dev/null || echo unknown)"
fi
echo "$lines node lines, $(wc -c <"$work/nodes.txt") bytes in, $(wc -c <"$work/ours.conf") bytes out;"
echo "  the floor's and both mawk programs' output are identical to node-users'"

# Wall time. The machine is shared and its load changes from minute to minute, so the programs
# take turns, round by round, and each ratio is the median of the rounds' ratios: a change in
# load falls on both sides of a ratio alike. Each program runs on a CPU of its own, apart from
# the reader of its pipe.
cpu=$(($(nproc) - 1))
rounds=11
seconds() {  # WHERE COMMAND...: the wall time of one run, output to /dev/null or through a pipe
  local where=$1 start
  shift
  start=$EPOCHREALTIME
  if [[ $where == null ]]; then
    taskset -c "$cpu" "$@" <"$work/nodes.txt" >/dev/null || true
  else
    taskset -c "$cpu" "$@" <"$work/nodes.txt" | cat >/dev/null || true
  fi
  mawk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
time_all() {  # WHERE
  local where=$1 round ours floor_s plain_s checked_s earlier_s
  seconds "$where" "$program" >/dev/null  # warm the caches
  : >"$work/$where.times"
  for ((round = 0; round < rounds; ++round)); do
    ours=$(seconds "$where" "$program")
    floor_s=$(seconds "$where" "$floor")
    plain_s=$(seconds "$where" mawk -f "$work/plain.awk")
    checked_s=$(seconds "$where" mawk -f "$work/checked.awk")
    earlier_s=
    if [[ -n $earlier && $where == null ]]; then
      earlier_s="$(seconds "$where" "$earlier/node-users") $(seconds "$where" "$earlier_floor")"
    fi
    echo "$ours $floor_s $plain_s $checked_s $earlier_s" >>"$work/$where.times"
  done
  echo "wall time, output to $where, median of $rounds rounds (lowest-highest round):"
  # The targets against mawk are for output to /dev/null; through a pipe, the pipe's own cost
  # comes on top of both programs'.
  if [[ $where == null ]]; then
    ratios "node-users / floor" 1 2 2.0 <"$work/$where.times"
    ratios "node-users / mawk with no checks" 1 3 0.6 <"$work/$where.times"
    ratios "node-users / mawk with the checks" 1 4 0.3 <"$work/$where.times"
    if [[ -n $earlier ]]; then
      ratios "earlier node-users / its floor" 5 6 <"$work/$where.times"
      ratios "node-users / earlier node-users" 1 5 1.03 <"$work/$where.times"
    fi
  else
    ratios "node-users / floor" 1 2 1.6 <"$work/$where.times"
    ratios "node-users / mawk with no checks" 1 3 <"$work/$where.times"
    ratios "node-users / mawk with the checks" 1 4 <"$work/$where.times"
  fi
}
ratios() {  # LABEL TOP BOTTOM [TARGET], rounds' times on standard input: column TOP / BOTTOM
  mawk -v top="$2" -v bottom="$3" '{ print $top / $bottom }' | sort -n |
    mawk -v label="$1" -v target="${4-}" '
    { r[NR] = $1 }
    END {
      median = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
      printf "  %-36s %5.2f (%.2f-%.2f)", label, median, r[1], r[NR]
      if (target != "") printf "  (target at most %s: %s)", target, median <= target ? "met" : "MISSED"
      print "" }'
}
ratio() {  # LABEL OURS THEIRS TARGET
  mawk -v label="$1" -v o="$2" -v t="$3" -v target="$4" 'BEGIN {
    printf "  %-36s %5.2f  (target at most %s: %s)\n", label, o / t, target,
      o / t <= target ? "met" : "MISSED" }'
}
time_all null
time_all pipe

# Instructions, which callgrind counts the same whatever else the machine is doing; on a tenth
# of the lines, since valgrind is slow.
head -n $((lines / 10)) "$work/nodes.txt" >"$work/tenth.txt"
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" \
    <"$work/tenth.txt" >/dev/null 2>"$work/callgrind.log"
  mawk '/Collected/ { print $NF }' "$work/callgrind.log"
}
ours_instructions=$(instructions "$program")
floor_instructions=$(instructions "$floor")
echo "instructions, $((lines / 10)) lines: node-users $ours_instructions, floor $floor_instructions"
ratio "node-users / floor" "$ours_instructions" "$floor_instructions" 2.2

# write(2) calls per entry, from strace's summary.
writes() {
  strace -f --seccomp-bpf -c -e trace=write -o "$work/strace.txt" "$@" <"$work/nodes.txt" >/dev/null
  mawk '$NF == "write" { print $4 }' "$work/strace.txt"
}
ours_writes=$(writes "$program")
plain_writes=$(writes mawk -f "$work/plain.awk")
mawk -v o="$ours_writes" -v t="$plain_writes" -v n="$lines" 'BEGIN {
  printf "write(2) calls per entry: node-users %.3f, mawk %.3f  (target exactly 1: %s)\n",
    o / n, t / n, o == n ? "met" : "MISSED" }'

# -o FILE against a redirection into FILE, taking turns: the new file is written in blocks and
# synced to disk before it is renamed, and must cost no more wall time than the redirection's
# write(2) an entry.
file_seconds() {  # redirect | output: the wall time of one run into a file in $work
  local start=$EPOCHREALTIME
  if [[ $1 == redirect ]]; then
    taskset -c "$cpu" "$program" <"$work/nodes.txt" >"$work/redirected.conf"
  else
    taskset -c "$cpu" "$program" -o "$work/replaced.conf" <"$work/nodes.txt"
  fi
  mawk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
file_seconds output >/dev/null  # warm the caches, and make both files
file_seconds redirect >/dev/null
: >"$work/file.times"
for ((round = 0; round < rounds; ++round)); do
  echo "$(file_seconds output) $(file_seconds redirect)" >>"$work/file.times"
done
cmp -s "$work/redirected.conf" "$work/replaced.conf" ||
  { echo "bench.sh: node-users -o writes other bytes than node-users >" >&2; exit 1; }
echo "wall time into a file, median of $rounds rounds (lowest-highest round):"
ratios "node-users -o FILE / > FILE" 1 2 1.0 <"$work/file.times"
strace -f --seccomp-bpf -c -e trace=write -o "$work/strace.txt" \
  "$program" -o "$work/replaced.conf" <"$work/nodes.txt"
file_writes=$(mawk '$NF == "write" { print $4 }' "$work/strace.txt")
mawk -v w="$file_writes" -v bytes="$(wc -c <"$work/replaced.conf")" 'BEGIN {
  most = int((bytes + 65535) / 65536)
  printf "write(2) calls with -o: %d for %d bytes, %.2f per 64 KiB  (target at most 1: %s)\n",
    w, bytes, w / (bytes / 65536), w <= most ? "met" : "MISSED" }'

# Peak resident memory, KiB, over five runs each: it varies by a few pages from run to run with
# where the system happens to place things, so "the same" means that the ranges overlap.
peaks() {
  for _ in 1 2 3 4 5; do
    /usr/bin/time -o "$work/time.txt" -f %M "$program" <"$1" >/dev/null 2>&1 || true
    tail -n 1 "$work/time.txt"
  done | sort -n | mawk 'NR == 1 { low = $1 } { high = $1 } END { print low, high }'
}
read -r small_low small_high < <(peaks "$work/nodes-1e3.txt")
read -r flat_low flat_high < <(peaks "$work/nodes.txt")
read -r deep_low deep_high < <(peaks "$work/deep.txt")
read -r one_low one_high < <(peaks "$work/one-key.txt")
echo "peak memory:"
mawk -v sl="$small_low" -v sh="$small_high" -v fl="$flat_low" -v fh="$flat_high" \
  -v dl="$deep_low" -v dh="$deep_high" -v ol="$one_low" -v oh="$one_high" -v n="$lines" '
  function per_line(label, low, high, target) {
    printf "  %-46s %d-%d KiB: %.0f bytes a line  (target at most %d: %s)\n", label, low, high,
      high * 1024 / n, target, n != 1000000 ? "not measured" : high * 1024 / n <= target ? "met" : "MISSED"
  }
  BEGIN {
    printf "  %-46s %d-%d KiB\n", "1000 lines", sl, sh
    per_line(n " lines, names of one token", fl, fh, 128)
    per_line(n " lines, names of three tokens", dl, dh, 160)
    # Flat: no run of it above the 1000 lines runs by more than noise, 256 KiB.
    printf "  %-46s %d-%d KiB  (target no more than at 1000 lines: %s)\n",
      n " lines of one key", ol, oh, oh <= sh + 256 ? "met" : "MISSED" }'

# -o replacing a FILE of LINES entries, 1% of them changed (every hundredth node renamed),
# against -o into a new FILE: the old file is read back and each of its nodes looked up in the
# run's own sets, and must cost at most half as much again, in time and in memory.
mawk -F, 'NR % 100 == 0 { $2 = $2 "-moved" } { print }' OFS=, "$work/nodes.txt" >"$work/changed.txt"
"$program" -o "$work/base.conf" <"$work/nodes.txt"
replace_seconds() {  # new | replace: the wall time of one run of -o on the changed list
  local target=$work/$1.conf start
  if [[ $1 == new ]]; then rm -f "$target"; else cp "$work/base.conf" "$target"; fi
  start=$EPOCHREALTIME
  taskset -c "$cpu" "$program" -o "$target" <"$work/changed.txt" 2>/dev/null
  mawk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
replace_seconds replace >/dev/null  # warm the caches
: >"$work/replace.times"
for ((round = 0; round < rounds; ++round)); do
  echo "$(replace_seconds replace) $(replace_seconds new)" >>"$work/replace.times"
done
cmp -s "$work/new.conf" "$work/replace.conf" ||
  { echo "bench.sh: -o over an old file writes other bytes than into a new one" >&2; exit 1; }
changes=$("$program" -n -o "$work/base.conf" <"$work/changed.txt" 2>&1 | tail -n 1)
echo "replacing $lines entries, 1% changed (${changes#*base.conf: }):"
echo "wall time, median of $rounds rounds (lowest-highest round):"
ratios "-o over old FILE / into new FILE" 1 2 1.5 <"$work/replace.times"
replace_peak() {  # new | replace: the peak memory of five runs, the highest
  local target=$work/$1.conf
  for _ in 1 2 3 4 5; do
    if [[ $1 == new ]]; then rm -f "$target"; else cp "$work/base.conf" "$target"; fi
    /usr/bin/time -o "$work/time.txt" -f %M "$program" -o "$target" <"$work/changed.txt" 2>/dev/null
    tail -n 1 "$work/time.txt"
  done | sort -n | tail -n 1
}
replace_kib=$(replace_peak replace)
new_kib=$(replace_peak new)
mawk -v r="$replace_kib" -v n="$new_kib" 'BEGIN {
  printf "  %-36s %5.2f  (%d KiB against %d KiB; target at most 1.5: %s)\n",
    "peak memory, over the old / new", r / n, r, n, r / n <= 1.5 ? "met" : "MISSED" }'

# --jwt: a user JWT for each node, signed with Ed25519 by libsodium. With -j 1, against a floor
# that signs the same claims with the same library and writes them, on one thread; with -j the
# CPUs given (up to 8), against -j 1; and peak memory, against the entries' run. SOURCE_DATE_EPOCH
# gives all of them the same time of issue, so that their bytes can be compared.
jwt_floor=$PWD/build/bench/bench-jwt-floor
"$PWD/build/bench/bench-jwt-keys" "$work"
export SOURCE_DATE_EPOCH=1766188800
jobs=$(nproc)
((jobs > 8)) && jobs=8
jwt=(--jwt "$work/signer.nk" --account "$work/account.jwt")
"$program" "${jwt[@]}" -j 1 <"$work/nodes.txt" >"$work/jwt.ours"
"$jwt_floor" "$work/signer.nk" "$work/account.jwt" <"$work/nodes.txt" >"$work/jwt.floor"
cmp -s "$work/jwt.ours" "$work/jwt.floor" ||
  { echo "bench.sh: the JWT floor writes other lines than node-users --jwt" >&2; exit 1; }
jwt_seconds() {  # CPUS COMMAND...: the wall time of one run on those CPUs, output to /dev/null
  local cpus=$1 start=$EPOCHREALTIME
  shift
  taskset -c "$cpus" "$@" <"$work/nodes.txt" >/dev/null ||
    { echo "bench.sh: $1 failed" >&2; return 1; }
  mawk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
if [[ -n $earlier ]]; then
  "$earlier/node-users" "${jwt[@]}" -j 1 <"$work/nodes.txt" >"$work/jwt.earlier"
  cmp -s "$work/jwt.ours" "$work/jwt.earlier" ||
    { echo "bench.sh: the earlier node-users --jwt writes other lines" >&2; exit 1; }
fi
jwt_rounds=5
: >"$work/jwt.times"
for ((round = 0; round < jwt_rounds; ++round)); do
  ours=$(jwt_seconds "$cpu" "$program" "${jwt[@]}" -j 1)
  floor_s=$(jwt_seconds "$cpu" "$jwt_floor" "$work/signer.nk" "$work/account.jwt")
  threads_s=$(jwt_seconds "$((cpu - jobs + 1))-$cpu" "$program" "${jwt[@]}" -j "$jobs")
  earlier_s=
  [[ -n $earlier ]] && earlier_s=$(jwt_seconds "$cpu" "$earlier/node-users" "${jwt[@]}" -j 1)
  echo "$ours $floor_s $threads_s $earlier_s" >>"$work/jwt.times"
done
echo "--jwt, $lines lines, median of $jwt_rounds rounds (lowest-highest round):"
ratios "-j 1 / floor" 1 2 1.3 <"$work/jwt.times"
[[ -n $earlier ]] && ratios "-j 1 / earlier node-users' -j 1" 1 4 1.03 <"$work/jwt.times"
mawk -v jobs="$jobs" '{ print $1 / $3 }' "$work/jwt.times" | sort -n |
  mawk -v jobs="$jobs" '{ r[NR] = $1 } END {
    median = r[int((NR + 1) / 2)]
    printf "  %-36s %5.2f (%.2f-%.2f)  (target at least %.1f: %s)\n", "-j 1 / -j " jobs, median,
      r[1], r[NR], 0.7 * jobs, (median >= 0.7 * jobs) ? "met" : "MISSED" }'
/usr/bin/time -o "$work/time.txt" -f %M "$program" "${jwt[@]}" -j "$jobs" <"$work/nodes.txt" >/dev/null
jwt_kib=$(tail -n 1 "$work/time.txt")
mawk -v j="$jwt_kib" -v e="$flat_high" 'BEGIN {
  printf "  %-36s %d KiB against %d KiB  (target at most 16 MiB more: %s)\n",
    "peak memory, --jwt / entries", j, e, j <= e + 16384 ? "met" : "MISSED" }'

# -o over the file of the run before, with nothing changed since: every node keeps its JWT and
# the file is left as it was, against -o into a new file, which signs them all; both on the
# CPUs given. No target: the figure says what a run from cron costs when nothing changed.
taskset -c "$((cpu - jobs + 1))-$cpu" "$program" "${jwt[@]}" -j "$jobs" -o "$work/kept.jwt" \
  <"$work/nodes.txt"
: >"$work/kept.times"
for ((round = 0; round < jwt_rounds; ++round)); do
  rm -f "$work/new.jwt"
  kept_s=$(jwt_seconds "$((cpu - jobs + 1))-$cpu" "$program" "${jwt[@]}" -j "$jobs" \
    -o "$work/kept.jwt")
  new_s=$(jwt_seconds "$((cpu - jobs + 1))-$cpu" "$program" "${jwt[@]}" -j "$jobs" \
    -o "$work/new.jwt")
  echo "$kept_s $new_s" >>"$work/kept.times"
done
ratios "-o unchanged / -o new, -j $jobs" 1 2 <"$work/kept.times"

jwt_cpus="$((cpu - jobs + 1))-$cpu"
taskset -c "$jwt_cpus" "$program" "${jwt[@]}" -j "$jobs" -o "$work/base.jwt" <"$work/nodes.txt"
cmp -s "$work/base.jwt" "$work/kept.jwt" ||
  { echo "bench.sh: --jwt -o over its own output changed it" >&2; exit 1; }
# What is done with goes, gigabytes of it, so that the files the reruns below write take pages
# that files held, not memory that none has held yet: on the machine of the records, writing into
# such memory was at times several times slower (perf: the writing thread in the kernel's
# init_pages_in_batches), and the reruns write hundreds of megabytes.
rm -f "$work"/jwt.* "$work/kept.jwt" "$work/new.jwt" "$work"/*.conf "$work/tenth.txt" \
  "$work/deep.txt" "$work/one-key.txt"

# --jwt -o over its own output against the entries' -o over theirs, the way a cron job meets
# them: FILE is on disk from an earlier run of the same mode, its pages in the cache, neither
# copied nor synced by this script before a run; the default -j, every CPU. Over an unchanged
# list each rerun leaves FILE as it is. With every hundredth node renamed, each run turns FILE
# from the output of one list into that of the other (renamed, then renamed back), so that each is
# a 1% rerun over the file the run before it wrote, which it replaces; a rerun that renames nodes
# whose old JWTs stay valid takes --no-revoke. After each run, off the clock, a sync(1) and a
# second of quiet, as a run minutes after the last finds the disk. At 300,000 nodes and at LINES,
# the modes in turns. Each kept FILE must be its bytes as they were, and each replaced one what a
# run into a new file writes.
cron_seconds() {  # jwt | entries, FILE, LIST: the wall time of one rerun; its peak memory kept
  local mode=$1 file=$2 list=$3 start end
  local run=("$program" -o "$file")
  [[ $mode == jwt ]] && run=("$program" --jwt "$work/signer.nk" --account "$work/account.jwt"
    --no-revoke -o "$file")
  start=$EPOCHREALTIME
  /usr/bin/time -o "$work/time.txt" -f %M "${run[@]}" <"$list" 2>"$work/told.txt" ||
    { echo "bench.sh: a rerun of $mode failed:" >&2; tail -n 3 "$work/told.txt" >&2; return 1; }
  end=$EPOCHREALTIME
  tail -n 1 "$work/time.txt" >>"$work/peaks.$mode"
  mawk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
  sync
  sleep 1
}
cron_rounds=9
sizes=("$lines")
((lines > 300000)) && sizes=(300000 "$lines")
for size in "${sizes[@]}"; do
  head -n "$size" "$work/nodes.txt" >"$work/c-nodes.txt"
  head -n "$size" "$work/changed.txt" >"$work/c-changed.txt"
  # The earlier run's FILE of each mode, and what a run into a new file writes for each list.
  for list in nodes changed; do
    rm -f "$work/c-$list.jwt" "$work/c-$list.conf"
    "$program" "${jwt[@]}" -o "$work/c-$list.jwt" <"$work/c-$list.txt"
    "$program" -o "$work/c-$list.conf" <"$work/c-$list.txt"
  done
  cp "$work/c-nodes.jwt" "$work/c.jwt"
  cp "$work/c-nodes.conf" "$work/c.conf"
  sync
  sleep 1
  for kind in unchanged renamed; do
    : >"$work/cron.times"
    : >"$work/peaks.jwt"
    : >"$work/peaks.entries"
    inode=$(stat -c %i "$work/c.jwt")
    list=nodes
    for ((round = 0; round < cron_rounds; ++round)); do
      [[ $kind == renamed ]] && { [[ $list == nodes ]] && list=changed || list=nodes; }
      if ((round % 2 == 0)); then
        jwt_s=$(cron_seconds jwt "$work/c.jwt" "$work/c-$list.txt")
        entries_s=$(cron_seconds entries "$work/c.conf" "$work/c-$list.txt")
      else
        entries_s=$(cron_seconds entries "$work/c.conf" "$work/c-$list.txt")
        jwt_s=$(cron_seconds jwt "$work/c.jwt" "$work/c-$list.txt")
      fi
      echo "$jwt_s $entries_s" >>"$work/cron.times"
      cmp -s "$work/c.jwt" "$work/c-$list.jwt" ||
        { echo "bench.sh: --jwt -o over its own output, $kind, wrote other bytes" >&2; exit 1; }
      cmp -s "$work/c.conf" "$work/c-$list.conf" ||
        { echo "bench.sh: -o over its own output, $kind, wrote other bytes" >&2; exit 1; }
    done
    if [[ $kind == unchanged ]]; then
      [[ $(stat -c %i "$work/c.jwt") == "$inode" ]] ||
        { echo "bench.sh: --jwt -o over an unchanged list replaced the file" >&2; exit 1; }
      echo "--jwt -o over its own output, $size nodes, cron-like, -j the $(nproc) CPUs:"
      if [[ $size == "$lines" ]]; then
        strace -f --seccomp-bpf -c -e trace=pread64,read,write -o "$work/strace.txt" \
          "$program" "${jwt[@]}" -o "$work/c.jwt" <"$work/c-nodes.txt"
        mawk -v n="$lines" '$NF == "pread64" { p = $4 } $NF == "read" { r = $4 }
          $NF == "write" { w = $4 } END {
          printf "  %d pread(2) calls (%.3f a node), %d read(2), %d write(2) in one run\n", p, p / n,
            r, w }' "$work/strace.txt"
      fi
    else
      echo "--jwt -o over its own output, $size nodes, 1% renamed and back in turns, cron-like:"
    fi
    echo "wall time against the entries' -o over theirs, median of $cron_rounds rounds:"
    ratios "--jwt -o / entries' -o, $kind" 1 2 2.0 <"$work/cron.times"
    jwt_peak=$(sort -n "$work/peaks.jwt" | tail -n 1)
    entries_peak=$(sort -n "$work/peaks.entries" | tail -n 1)
    mawk -v j="$jwt_peak" -v e="$entries_peak" -v kind="$kind" 'BEGIN {
      printf "  %-36s %d KiB against %d KiB  (target at most 64 MiB more: %s)\n",
        "peak memory, " kind, j, e, j <= e + 65536 ? "met" : "MISSED" }'
  done
  rm -f "$work"/c.* "$work"/c-*
done

# --jwt-dir: the reruns above, with and without a file per node in DIR, side by side on the
# same CPUs. Unchanged, every file is there and none may be written; with 1% changed (renamed),
# those files are written, synced once and renamed into place. Target at most 1.5 each.
"$program" "${jwt[@]}" -j "$jobs" -o "$work/dir-base.jwt" --jwt-dir "$work/jd" <"$work/nodes.txt" 2>/dev/null
cmp -s "$work/dir-base.jwt" "$work/base.jwt" ||
  { echo "bench.sh: --jwt-dir changed what -o writes" >&2; exit 1; }
dir_seconds() {  # unchanged | changed, with | without [PROGRAM]: the wall time of one rerun of -o
  local target=$work/dir.jwt list=$work/nodes.txt start
  [[ $1 == changed ]] && list=$work/changed.txt
  local run=("${3:-$program}" "${jwt[@]}" -j "$jobs" -o "$target")
  [[ $2 == with ]] && run+=(--jwt-dir "$work/jd")
  # Renamed nodes' old JWTs stay valid: this program fails such a run unless told to leave them.
  if [[ $1 == changed ]]; then
    if [[ -z ${3-} ]]; then run+=(--no-revoke); else run+=("${earlier_no_revoke[@]}"); fi
  fi
  # The copy is synced before the clock starts: --jwt-dir's syncfs(2) syncs every file of the
  # filesystem, this copy's 600 MB too, which a FILE written by an earlier run would long have
  # had on disk, and which the run without --jwt-dir never waits for.
  cp "$work/base.jwt" "$target"
  sync "$target"
  start=$EPOCHREALTIME
  taskset -c "$jwt_cpus" "${run[@]}" <"$list" 2>"$work/told.txt" ||
    { echo "bench.sh: a --jwt-dir rerun failed:" >&2; tail -n 3 "$work/told.txt" >&2; return 1; }
  mawk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
# The floor under what --jwt-dir adds to the 1% rerun, bench/jwt_dir_floor.cpp: the renamed
# nodes' files, as the rerun writes them, written new, synced once, each renamed over its old file
# in DIR and DIR synced, and nothing else; in the same rounds, after the run, over the same DIR.
"$program" "${jwt[@]}" -o "$work/dir-changed.jwt" <"$work/changed.txt"
paste -d '\t' <(mawk -F, '{ key = $3; sub(/^nkey-user=/, "", key); print key }' "$work/changed.txt") \
  "$work/dir-changed.jwt" | mawk -F '\t' 'NR % 100 == 0 { print $1 "\t" $3 }' >"$work/floor.list"
floor_seconds() {
  local start=$EPOCHREALTIME
  taskset -c "$jwt_cpus" "$PWD/build/bench/bench-jwt-dir-floor" "$work/jd" "$work/floor.list"
  mawk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
dir_rounds=7
for kind in unchanged changed; do
  dir_seconds "$kind" with >/dev/null  # warm the caches
  if [[ $kind == unchanged ]]; then
    before=$(stat -c %Y.%y "$work/jd")
    dir_seconds unchanged with >/dev/null
    [[ $(stat -c %Y.%y "$work/jd") == "$before" ]] ||
      { echo "bench.sh: --jwt-dir over an unchanged list wrote a file" >&2; exit 1; }
  fi
  : >"$work/dir.times"
  for ((round = 0; round < dir_rounds; ++round)); do
    # The earlier build's run with DIR comes before this one's in every other round: each finds
    # DIR as the run before it left it.
    earlier_s=1
    if [[ -n $earlier ]] && ((round % 2 == 1)); then
      earlier_s=$(dir_seconds "$kind" with "$earlier/node-users")
    fi
    with_s=$(dir_seconds "$kind" with)
    if [[ -n $earlier ]] && ((round % 2 == 0)); then
      earlier_s=$(dir_seconds "$kind" with "$earlier/node-users")
    fi
    without_s=$(dir_seconds "$kind" without)
    floor_s=1
    [[ $kind == changed ]] && floor_s=$(floor_seconds)
    echo "$with_s $without_s $floor_s $earlier_s $(mawk -v a="$with_s" -v b="$without_s" \
      'BEGIN { print a - b }')" >>"$work/dir.times"
  done
  echo "--jwt -o --jwt-dir over its own output and DIR, $kind, -j $jobs, median of $dir_rounds rounds:"
  if [[ $kind == unchanged ]]; then
    ratios "with --jwt-dir / without, $kind" 1 2 1.5 <"$work/dir.times"
  else
    ratios "with --jwt-dir / without, $kind" 1 2 <"$work/dir.times"
    ratios "(with - without) / the floor's" 5 3 1.3 <"$work/dir.times"
  fi
  [[ -n $earlier ]] && ratios "with --jwt-dir / earlier's, $kind" 1 4 1.03 <"$work/dir.times"
done
rm -rf "$work/jd"

# --revoke: 1% of the nodes removed (every hundredth), their old JWTs revoked in a copy of the
# account's JWT, against the same run without --revoke, side by side on the same CPUs. FILE and
# the account keep their times (cp -p), so that no run waits for a second of its own; the runs
# take the clock's time of issue, since the base FILE's, SOURCE_DATE_EPOCH, would not be revoked.
mawk 'NR % 100 != 0' "$work/nodes.txt" >"$work/removed.txt"
revoke_seconds() {  # revoke | plain: the wall time of one run of -o over the base FILE
  local start run=(env -u SOURCE_DATE_EPOCH "$program" --jwt "$work/signer.nk" --account
    "$work/revoked.jwt" -j "$jobs" -o "$work/revoke.out")
  # Without --revoke, the removed nodes' old JWTs are left valid, as the run must be told.
  if [[ $1 == revoke ]]; then run+=(--revoke "$work/operator.nk"); else run+=(--no-revoke); fi
  cp -p "$work/base.jwt" "$work/revoke.out"
  cp -p "$work/account.jwt" "$work/revoked.jwt"
  start=$EPOCHREALTIME
  taskset -c "$jwt_cpus" "${run[@]}" <"$work/removed.txt" 2>"$work/told.txt" ||
    { echo "bench.sh: a --revoke rerun failed:" >&2; tail -n 3 "$work/told.txt" >&2; return 1; }
  mawk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
revoke_seconds revoke >/dev/null  # warm the caches
cmp -s "$work/revoked.jwt" "$work/account.jwt" &&
  { echo "bench.sh: --revoke left the account's JWT as it was" >&2; exit 1; }
revoke_rounds=5
: >"$work/revoke.times"
for ((round = 0; round < revoke_rounds; ++round)); do
  revoke_s=$(revoke_seconds revoke)
  plain_s=$(revoke_seconds plain)
  echo "$revoke_s $plain_s" >>"$work/revoke.times"
done
echo "--jwt -o over its own output, 1% removed, -j $jobs, median of $revoke_rounds rounds:"
ratios "--revoke / without" 1 2 1.5 <"$work/revoke.times"

# -j N against N processes of -j 1 over an Nth of the nodes each, started together, each on a CPU
# of its own among the same N: what the threads lose that the machine does not.
split_lines=$((lines < 200000 ? lines : 200000))
head -n "$split_lines" "$work/nodes.txt" >"$work/split.txt"
for ((part = 0; part < jobs; ++part)); do
  mawk -v part="$part" -v parts="$jobs" -v n="$split_lines" \
    'NR > int(n * part / parts) && NR <= int(n * (part + 1) / parts)' "$work/split.txt" \
    >"$work/split-$part.txt"
done
processes_seconds() {
  local start=$EPOCHREALTIME part
  for ((part = 0; part < jobs; ++part)); do
    taskset -c "$((cpu - jobs + 1 + part))" "$program" "${jwt[@]}" -j 1 \
      <"$work/split-$part.txt" >/dev/null &
  done
  wait
  mawk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
threads_seconds() {
  local start=$EPOCHREALTIME
  taskset -c "$jwt_cpus" "$program" "${jwt[@]}" -j "$jobs" <"$work/split.txt" >/dev/null
  mawk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
split_rounds=5
: >"$work/split.times"
for ((round = 0; round < split_rounds; ++round)); do
  echo "$(processes_seconds) $(threads_seconds)" >>"$work/split.times"
done
echo "--jwt, $split_lines lines: $jobs processes of -j 1 over an ${jobs}th each, against -j $jobs,"
echo "  median of $split_rounds rounds:"
mawk '{ print $1 / $2 }' "$work/split.times" | sort -n |
  mawk -v jobs="$jobs" '{ r[NR] = $1 } END {
    median = r[int((NR + 1) / 2)]
    printf "  %-36s %5.2f (%.2f-%.2f)  (target at least 0.9: %s)\n",
      "speed of -j " jobs " / of " jobs " processes", median, r[1], r[NR],
      (median >= 0.9) ? "met" : "MISSED" }'

# --make-account: new keys, five JWTs and the directory made whole, against a target of a second
# of wall time (a bound the operator waits on, not a ratio: nothing else makes an account here).
: >"$work/make.times"
for ((round = 0; round < 11; ++round)); do
  rm -rf "$work/fleet"
  start=$EPOCHREALTIME
  "$program" --make-account "$work/fleet" 2>/dev/null
  mawk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }' >>"$work/make.times"
done
[[ -f $work/fleet/server-auth.conf ]] ||
  { echo "bench.sh: --make-account made no account" >&2; exit 1; }
sort -n "$work/make.times" | mawk '{ r[NR] = $1 } END {
  median = r[int((NR + 1) / 2)]
  printf "--make-account, median of %d rounds: %.3f s (%.3f-%.3f)  (target under 1 s: %s)\n",
    NR, median, r[1], r[NR], (median < 1) ? "met" : "MISSED" }'
