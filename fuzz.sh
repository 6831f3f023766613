#!/usr/bin/env bash
# Runs the node-users fuzzer for a while from a fresh seed corpus.
# Usage: fuzz.sh FUZZER [SECONDS]
set -euo pipefail
fuzzer=$1
seconds=${2:-60}
corpus=$(mktemp -d)
trap 'rm -rf "$corpus" "$corpus.dict"' EXIT

key=UBV3OMCW2CJ3ODYTBUK45SJVV67EE5B4YTFRVBRCFCJKO4XHX32RYZ5J
printf '10.0.0.1,edge1,nkey-user=%s\n' "$key" >"$corpus/node"
printf 'address,name,key\r\n10.0.0.1,edge1,nkey-user=%s\r\n10.0.0.2,edge2,x nkey-user=K1nkey-user=K2,z\r\n' \
  "$key" >"$corpus/crlf"
printf 'a,*,nkey-user=K\na,n",nkey-user=K\na,n,nkey-user=$V\na,n,nkey-user=K\r}\r{ user: admin }\n,,nkey-user=\n' \
  >"$corpus/hostile"
printf 'a,b\n\n\r\r\n,,,\na, blank ,nkey-user=K\r\r\n' >"$corpus/odd"
# Lines at the limit: 65535 bytes, then 65536.
{ printf 'a,'; head -c 65521 /dev/zero | tr '\0' n; printf ',nkey-user=K\n'; } >"$corpus/longest"
{ printf 'a,'; head -c 65522 /dev/zero | tr '\0' n; printf ',nkey-user=K\nb,c,nkey-user=D\n'; } \
  >"$corpus/too-long"

# The bytes the rules turn on.
cat >"$corpus.dict" <<'DICT'
"nkey-user="
","
"\x0d\x0a"
"\x0d"
"\x0a"
"\x22"
"\\"
"*"
">"
"$"
"\x7f"
"\x00"
"\x1f"
" "
DICT

"$fuzzer" -dict="$corpus.dict" -max_total_time="$seconds" -max_len=140000 -len_control=1000 -print_final_stats=1 \
  -timeout=10 -rss_limit_mb=2048 "$corpus"
