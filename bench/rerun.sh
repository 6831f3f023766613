#!/usr/bin/env bash
# The case of bench.sh that a change to --jwt -o most often needs, alone, in minutes where the
# whole of bench.sh takes a quarter of an hour: --jwt -o over its own output with 1% of the nodes
# renamed (every hundredth), against the entries' -o over theirs, the same list, as a cron job
# meets them: FILE written by the run before, of the same mode, the default -j, in turns, side by
# side (see bench.sh). With EARLIER, the build folder of an earlier commit, its --jwt -o takes its
# turn too, over a FILE of its own, and must write the same bytes and tell the same changes.
# Usage: bench/rerun.sh [LINES [ROUNDS]]    (default 1000000 lines, 9 rounds)
#        EARLIER=DIR bench/rerun.sh [LINES [ROUNDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-1000000}
rounds=${2:-9}

for tool in mawk:mawk perl:perl-base cmake:cmake; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "rerun.sh: ${tool%%:*} is missing: install the Debian package ${tool#*:}" >&2; exit 1; }
done
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target node-users bench-jwt-keys >/dev/null
program=$PWD/build/node-users
earlier=${EARLIER:+$(cd "$EARLIER" && pwd)/node-users}
[[ -z $earlier || -x $earlier ]] || { echo "rerun.sh: no node-users in $EARLIER" >&2; exit 1; }
# A build that knows --no-revoke refuses, without it, a rerun that leaves renamed nodes' JWTs
# valid; one from before it knows no such option.
earlier_no_revoke=()
if [[ -n $earlier ]]; then
  usage=$("$earlier" --no-revoke </dev/null 2>&1 || true)
  [[ $usage == *"unknown option"* ]] || earlier_no_revoke=(--no-revoke)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
perl bench/nodes.pl "$lines" >"$work/nodes.txt"
mawk -F, 'NR % 100 == 0 { $2 = $2 "-moved" } { print }' OFS=, "$work/nodes.txt" >"$work/changed.txt"
"$PWD/build/bench/bench-jwt-keys" "$work"
export SOURCE_DATE_EPOCH=1766188800
jwt=(--jwt "$work/signer.nk" --account "$work/account.jwt")
for list in nodes changed; do
  "$program" "${jwt[@]}" -o "$work/$list.jwt" <"$work/$list.txt"
  "$program" -o "$work/$list.conf" <"$work/$list.txt"
done
cp "$work/nodes.jwt" "$work/ours.jwt"
cp "$work/nodes.jwt" "$work/theirs.jwt"
cp "$work/nodes.conf" "$work/entries.conf"
sync

seconds() {  # FILE LIST PROGRAM ARGS...: the wall time of one run of -o over FILE
  local file=$1 list=$2 start end
  shift 2
  start=$EPOCHREALTIME
  "$@" -o "$work/$file" <"$work/$list.txt" 2>"$work/told.$file" ||
    { echo "rerun.sh: a run over $file failed:" >&2; tail -n 3 "$work/told.$file" >&2; return 1; }
  end=$EPOCHREALTIME
  cmp -s "$work/$file" "$work/$list.${file##*.}" ||
    { echo "rerun.sh: the run over $file wrote other bytes than into a new file" >&2; return 1; }
  mawk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
  sync
  sleep 1
}
: >"$work/times"
list=nodes
# The modes take the first turn by turns.
for ((round = 0; round < rounds; ++round)); do
  [[ $list == nodes ]] && list=changed || list=nodes
  ours=$(seconds ours.jwt "$list" "$program" "${jwt[@]}" --no-revoke)
  entries=$(seconds entries.conf "$list" "$program")
  before=
  if [[ -n $earlier ]]; then
    before=$(seconds theirs.jwt "$list" "$earlier" "${jwt[@]}" "${earlier_no_revoke[@]}")
    # The messages but their times and the file's name.
    cmp -s <(cut -d' ' -f3- "$work/told.ours.jwt" | sed 's/ours\.jwt/FILE/') \
      <(cut -d' ' -f3- "$work/told.theirs.jwt" | sed 's/theirs\.jwt/FILE/') ||
      { echo "rerun.sh: the earlier node-users tells other changes" >&2; exit 1; }
  fi
  echo "$ours $entries $before" >>"$work/times"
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
told=$(tail -n 1 "$work/told.ours.jwt")
echo "--jwt -o over its own output, $lines nodes, 1% renamed and back in turns (${told#*ours.jwt: }):"
echo "wall time against the entries' -o over theirs, default -j, median of $rounds rounds (lowest-highest):"
ratios "--jwt -o / entries' -o (target at most 2.0)" 1 2 <"$work/times"
if [[ -n $earlier ]]; then
  ratios "earlier --jwt -o / entries' -o" 3 2 <"$work/times"
  ratios "--jwt -o / earlier --jwt -o" 1 3 <"$work/times"
fi
