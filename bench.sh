#!/usr/bin/env bash
# Measures node-users against the mawk program an operator might write instead, side by side in
# one run, and against its own floor: one write(2) per entry, memory that does not grow.
# Usage: bench.sh [LINES]    (default 1000000)
set -euo pipefail
cd "$(dirname "$0")"
lines=${1:-1000000}

for tool in hyperfine:hyperfine mawk:mawk strace:strace /usr/bin/time:time cmake:cmake; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "bench.sh: ${tool%%:*} is missing: install the Debian package ${tool#*:}" >&2; exit 1; }
done

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target node-users >/dev/null
program=$PWD/build/node-users

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Node lines as an inventory would have them: a dotted address, a site-and-number name and a
# 56-character user NKey (U and 55 base32 characters).
mawk -v lines="$lines" 'BEGIN {
  srand(1)
  alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
  for (i = 0; i < 1024; i++) {
    chunk[i] = ""
    for (j = 0; j < 11; j++) chunk[i] = chunk[i] substr(alphabet, int(rand() * 32) + 1, 1)
  }
  split("fra ams lon par waw mad", site, " ")
  for (n = 0; n < lines; n++) {
    key = "U"
    for (j = 0; j < 5; j++) key = key chunk[int(rand() * 1024)]
    printf "10.%d.%d.%d,edge-%s%d-%04d,nkey-user=%s\n", int(n / 65536) % 256, int(n / 256) % 256,
      n % 256, site[n % 6 + 1], n % 9 + 1, n % 10000, key
  }
}' >"$work/nodes.txt"
head -n 1000 "$work/nodes.txt" >"$work/nodes-1e3.txt"

# The same entries and the same checks in mawk, flushed after each entry so that, like
# node-users, each entry leaves as soon as its line has arrived.
cat >"$work/entries.awk" <<'AWK'
BEGIN { FS = ","; marker = "nkey-user=" }
{ sub(/\r$/, "") }
NF < 3 { next }
{
  at = index($3, marker)
  if (at == 0) { print "line " NR ": no key marker" > "/dev/stderr"; bad = 1; next }
  key = substr($3, at + length(marker))
  if ((at = index(key, marker)) > 0) key = substr(key, 1, at - 1)
  if ($2 ~ /["\\*>\001-\037\177]/ || key ~ /[^A-Za-z0-9]/) {
    print "line " NR ": unsafe name or key" > "/dev/stderr"; bad = 1; next
  }
  printf "\n{\n\t# %s\n\tnkey: %s\n\tpermissions: {\n\t\tpublish: {\n\t\t\t\tallow: [\"central.>\",\"errorCentral.>\",\"%s.>\"]\n\t\t}\n\t\tsubscribe: {\n\t\t\t\tallow: [\"central.>\",\"errorCentral.>\",\"%s.>\"]\n\t\t}\n\t}\n}\n", $2, key, $2, $2
  fflush()
}
END { exit bad }
AWK
awk_program="mawk -f $work/entries.awk"

"$program" <"$work/nodes.txt" >"$work/ours.conf"
$awk_program <"$work/nodes.txt" >"$work/theirs.conf"
cmp -s "$work/ours.conf" "$work/theirs.conf" ||
  { echo "bench.sh: the mawk program's entries differ from node-users'" >&2; exit 1; }
echo "$lines node lines, $(wc -c <"$work/nodes.txt") bytes in, $(wc -c <"$work/ours.conf") bytes out; mawk's output is identical"

# Median wall time of each command, from hyperfine's CSV: command, mean, stddev, median, ...
median() { mawk -F, -v command="$2" '$1 == command { print $4 }' "$1"; }
time_both() {
  local where=$1
  hyperfine --style basic --warmup 1 --runs 10 --output="$where" --export-csv "$work/$where.csv" \
    "$program < $work/nodes.txt" "$awk_program < $work/nodes.txt" >"$work/$where.log"
  local ours theirs
  ours=$(median "$work/$where.csv" "$program < $work/nodes.txt")
  theirs=$(median "$work/$where.csv" "$awk_program < $work/nodes.txt")
  mawk -v o="$ours" -v t="$theirs" -v where="$where" 'BEGIN {
    printf "wall time, output to %-5s node-users / mawk = %.2f  (target at most 0.40: %s)\n",
      where ":", o / t, o / t <= 0.40 ? "met" : "MISSED" }'
  # How close to the floor: the kernel's time is the reads and the one write per entry that the
  # contract requires; the time in user mode is all that the program adds to it.
  mawk -F, -v ours="$program < $work/nodes.txt" -v theirs="$awk_program < $work/nodes.txt" '
    function split_of(user, kernel) {
      return sprintf("kernel %.0f%%, user mode %.0f%%", 100 * kernel / (user + kernel),
        100 * user / (user + kernel))
    }
    $1 == ours { printf "  CPU time of node-users: %s", split_of($5, $6) }
    $1 == theirs { printf "; of mawk: %s", split_of($5, $6) }
    END { print "" }' "$work/$where.csv"
}
time_both null
time_both pipe

# write(2) calls per entry, from strace's summary.
writes() {
  strace -f --seccomp-bpf -c -e trace=write -o "$work/strace.txt" "$@" <"$work/nodes.txt" >/dev/null
  mawk '$NF == "write" { print $4 }' "$work/strace.txt"
}
ours_writes=$(writes "$program")
theirs_writes=$(writes mawk -f "$work/entries.awk")
mawk -v o="$ours_writes" -v t="$theirs_writes" -v n="$lines" 'BEGIN {
  printf "write(2) calls per entry: node-users %.3f, mawk %.3f  (target exactly 1: %s)\n",
    o / n, t / n, o == n ? "met" : "MISSED" }'

# Peak resident memory, KiB, over five runs each: it varies by a few pages from run to run with
# where the system happens to place things, so "the same" means that the ranges overlap.
peaks() {
  for _ in 1 2 3 4 5; do /usr/bin/time -f %M "$program" <"$1" 2>&1 >/dev/null | tail -n 1; done |
    sort -n | mawk 'NR == 1 { low = $1 } { high = $1 } END { print low, high }'
}
read -r small_low small_high < <(peaks "$work/nodes-1e3.txt")
read -r large_low large_high < <(peaks "$work/nodes.txt")
mawk -v sl="$small_low" -v sh="$small_high" -v ll="$large_low" -v lh="$large_high" -v n="$lines" 'BEGIN {
  printf "peak memory: %d-%d KiB at 1000 lines, %d-%d KiB at %d lines  (target at most 4096 and the same: %s)\n",
    sl, sh, ll, lh, n, (sh <= 4096 && lh <= 4096 && ll <= sh && sl <= lh) ? "met" : "MISSED" }'
