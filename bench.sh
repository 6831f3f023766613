#!/usr/bin/env bash
# Measures node-users against the mawk program an operator might write instead, side by side in
# one run, and against its own floor: one write(2) per entry, memory that grows only by the keys.
# Usage: bench.sh [LINES]    (default 1000000)
set -euo pipefail
cd "$(dirname "$0")"
lines=${1:-1000000}

for tool in hyperfine:hyperfine mawk:mawk perl:perl-base strace:strace /usr/bin/time:time cmake:cmake; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "bench.sh: ${tool%%:*} is missing: install the Debian package ${tool#*:}" >&2; exit 1; }
done

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target node-users >/dev/null
program=$PWD/build/node-users

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Node lines as an inventory would have them: a dotted address, a site-and-number name and a
# user NKey of its own, made as nats-server expects (prefix, 32 bytes, CRC-16/XMODEM, base32).
# mawk has no bitwise operators for the checksum; perl, part of every Debian system, has.
perl -e '
  use strict; use warnings;
  my ($lines) = @ARGV;
  srand(1);
  my @crc_steps;
  for my $byte (0 .. 255) {
    my $crc = $byte << 8;
    $crc = $crc & 0x8000 ? (($crc << 1) ^ 0x1021) & 0xffff : ($crc << 1) & 0xffff for 1 .. 8;
    push @crc_steps, $crc;
  }
  my @alphabet = ("A" .. "Z", "2" .. "7");
  my %base32 = map { sprintf("%05b", $_) => $alphabet[$_] } 0 .. 31;
  my @sites = qw(fra ams lon par waw mad);
  for my $n (0 .. $lines - 1) {
    # The prefix, 28 pseudo-random bytes and the line number: a key for every line.
    my $raw = chr(20 << 3) . pack("N8", (map { int(rand(4294967296)) } 1 .. 7), $n);
    my $crc = 0;
    $crc = (($crc << 8) & 0xffff) ^ $crc_steps[($crc >> 8) ^ $_] for unpack("C*", $raw);
    my $key = join("", map { $base32{$_} } unpack("(A5)*", unpack("B*", $raw . pack("v", $crc))));
    printf "10.%d.%d.%d,edge-%s%d-%04d,nkey-user=%s\n", int($n / 65536) % 256,
      int($n / 256) % 256, $n % 256, $sites[$n % 6], $n % 9 + 1, $n % 10000, $key;
  }' "$lines" >"$work/nodes.txt"
head -n 1000 "$work/nodes.txt" >"$work/nodes-1e3.txt"
# As many lines, all with the first line's key: one entry, and a message for every other line.
mawk -F, 'NR == 1 { key = $3 } { print $1 "," $2 "," key }' "$work/nodes.txt" >"$work/one-key.txt"

# The same entries and the same checks in mawk, flushed after each entry so that, like
# node-users, each entry leaves as soon as its line has arrived.
cat >"$work/entries.awk" <<'AWK'
BEGIN {
  FS = ","; marker = "nkey-user="
  # The blank and the UTF-8 forms of Unicode White_Space above ASCII.
  space = " |\302[\205\240]|\341\232\200|\342\200[\200-\212\250\251\257]|\342\201\237|\343\200\200"
}
{ sub(/\r$/, "") }
NF < 3 { next }
{
  at = index($3, marker)
  if (at == 0) { print "line " NR ": no key marker" > "/dev/stderr"; bad = 1; next }
  key = substr($3, at + length(marker))
  if ((at = index(key, marker)) > 0) key = substr(key, 1, at - 1)
  if ($2 ~ /["\\*>\001-\037\177]/ || $2 == "" || $2 ~ space || $2 ~ /^\.|\.$|\.\./) {
    print "line " NR ": bad name" > "/dev/stderr"; bad = 1; next
  }
  # The key's form, but not its checksum.
  if (length(key) != 56 || key !~ /^U/ || key ~ /[^A-Z2-7]/) {
    print "line " NR ": bad key" > "/dev/stderr"; bad = 1; next
  }
  if (key in given) { print "line " NR ": key given on line " given[key] > "/dev/stderr"; bad = 1; next }
  given[key] = NR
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
  for _ in 1 2 3 4 5; do
    /usr/bin/time -o "$work/time.txt" -f %M "$program" <"$1" >/dev/null 2>&1 || true
    tail -n 1 "$work/time.txt"
  done | sort -n | mawk 'NR == 1 { low = $1 } { high = $1 } END { print low, high }'
}
read -r small_low small_high < <(peaks "$work/nodes-1e3.txt")
read -r large_low large_high < <(peaks "$work/nodes.txt")
read -r one_low one_high < <(peaks "$work/one-key.txt")
mawk -v sl="$small_low" -v sh="$small_high" -v ll="$large_low" -v lh="$large_high" \
  -v ol="$one_low" -v oh="$one_high" -v n="$lines" 'BEGIN {
  printf "peak memory: %d-%d KiB at 1000 keys, %d-%d KiB at %d keys: %.0f bytes a key, %.0f above the 1000 keys\n",
    sl, sh, ll, lh, n, lh * 1024 / n, (lh - sl) * 1024 / n
  printf "  (target at most 128 bytes a key at 1000000 keys: %s)\n",
    n != 1000000 ? "not measured" : lh * 1024 / n <= 128 ? "met" : "MISSED"
  printf "peak memory: %d-%d KiB at %d lines of one key  (target the same as at 1000 keys: %s)\n",
    ol, oh, n, (ol <= sh && sl <= oh) ? "met" : "MISSED" }'
