#!/usr/bin/env bash
# The case of bench.sh that a change to --jwt -o most often needs, alone, in minutes where the
# whole of bench.sh takes a quarter of an hour: --jwt -o over its own output with 1% of the nodes
# renamed (every hundredth), against the entries' -o over theirs, the same list, -j the CPUs
# given (up to 8), in turns, side by side. With EARLIER, the build folder of an earlier commit,
# its --jwt -o takes its turn too, and must write the same bytes and messages.
# Usage: bench/rerun.sh [LINES [ROUNDS]]    (default 1000000 lines, 9 rounds)
#        EARLIER=DIR bench/rerun.sh [LINES [ROUNDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-1000000}
rounds=${2:-9}

for tool in mawk:mawk perl:perl-base taskset:util-linux cmake:cmake; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "rerun.sh: ${tool%%:*} is missing: install the Debian package ${tool#*:}" >&2; exit 1; }
done
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target node-users bench-jwt-keys >/dev/null
program=$PWD/build/node-users
earlier=${EARLIER:+$(cd "$EARLIER" && pwd)/node-users}
[[ -z $earlier || -x $earlier ]] || { echo "rerun.sh: no node-users in $EARLIER" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
perl bench/nodes.pl "$lines" >"$work/nodes.txt"
mawk -F, 'NR % 100 == 0 { $2 = $2 "-moved" } { print }' OFS=, "$work/nodes.txt" >"$work/changed.txt"
"$PWD/build/bench/bench-jwt-keys" "$work"
export SOURCE_DATE_EPOCH=1766188800
cpu=$(($(nproc) - 1))
jobs=$(nproc)
((jobs > 8)) && jobs=8
cpus="$((cpu - jobs + 1))-$cpu"
jwt=(--jwt "$work/signer.nk" --account "$work/account.jwt" -j "$jobs")
taskset -c "$cpus" "$program" "${jwt[@]}" -o "$work/base.jwt" <"$work/nodes.txt"
"$program" -o "$work/base.conf" <"$work/nodes.txt"

seconds() {  # OLD-FILE PROGRAM ARGS...: the wall time of one run of -o over a copy of OLD-FILE
  local old=$1 start
  shift
  cp "$work/$old" "$work/rerun.$old"
  start=$EPOCHREALTIME
  taskset -c "$cpus" "$@" -o "$work/rerun.$old" <"$work/changed.txt" 2>"$work/told.$old"
  mawk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f", b - a }'
}
seconds base.jwt "$program" "${jwt[@]}" >/dev/null  # warm the caches
: >"$work/times"
# Of two runs in a row over the same file, the first was the faster by a tenth or so on a busy
# machine: the earlier build and this one take the first turn by turns.
for ((round = 0; round < rounds; ++round)); do
  if [[ -n $earlier && $((round % 2)) == 1 ]]; then
    before=$(seconds base.jwt "$earlier" "${jwt[@]}")
    cp "$work/rerun.base.jwt" "$work/theirs.jwt"
    cp "$work/told.base.jwt" "$work/theirs.told"
    ours=$(seconds base.jwt "$program" "${jwt[@]}")
  else
    ours=$(seconds base.jwt "$program" "${jwt[@]}")
    before=
    if [[ -n $earlier ]]; then
      cp "$work/rerun.base.jwt" "$work/ours.jwt"
      cp "$work/told.base.jwt" "$work/ours.told"
      before=$(seconds base.jwt "$earlier" "${jwt[@]}")
      mv "$work/rerun.base.jwt" "$work/theirs.jwt"
      mv "$work/told.base.jwt" "$work/theirs.told"
      mv "$work/ours.jwt" "$work/rerun.base.jwt"
      mv "$work/ours.told" "$work/told.base.jwt"
    fi
  fi
  if [[ -n $earlier ]]; then
    cmp -s "$work/theirs.jwt" "$work/rerun.base.jwt" ||
      { echo "rerun.sh: the earlier node-users writes other bytes" >&2; exit 1; }
    # The messages but their times.
    cmp -s <(cut -d' ' -f3- "$work/theirs.told") <(cut -d' ' -f3- "$work/told.base.jwt") ||
      { echo "rerun.sh: the earlier node-users tells other changes" >&2; exit 1; }
  fi
  echo "$ours $(seconds base.conf "$program") $before" >>"$work/times"
done

ratios() {  # LABEL TOP BOTTOM, rounds' times on standard input: column TOP / BOTTOM
  mawk -v top="$2" -v bottom="$3" '{ print $top / $bottom }' | sort -n |
    mawk -v label="$1" '
    { r[NR] = $1 }
    END {
      median = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
      printf "  %-40s %5.2f (%.2f-%.2f)\n", label, median, r[1], r[NR] }'
}
echo "rerun.sh of $(date -u +%Y-%m-%d), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "machine: $(uname -srm), $(nproc) CPUs seen, load average $(cut -d' ' -f1-3 /proc/loadavg)"
told=$(tail -n 1 "$work/told.base.jwt")
echo "--jwt -o over its own output, $lines nodes, 1% renamed (${told#*base.jwt: }):"
echo "wall time against the entries' -o over theirs, -j $jobs, median of $rounds rounds (lowest-highest):"
ratios "--jwt -o / entries' -o (target at most 2.0)" 1 2 <"$work/times"
if [[ -n $earlier ]]; then
  ratios "earlier --jwt -o / entries' -o" 3 2 <"$work/times"
  ratios "--jwt -o / earlier --jwt -o" 1 3 <"$work/times"
fi
