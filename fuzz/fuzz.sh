#!/usr/bin/env bash
# Runs the node-users fuzzer for a while from a fresh seed corpus. An input that breaks a rule is
# kept in fuzz-artifacts/ beside the fuzzer, as crash-<hash>: make it a test of what it shows.
# Usage: fuzz.sh FUZZER [SECONDS]
set -euo pipefail
fuzzer=$1
seconds=${2:-60}
artifacts=$(cd "$(dirname "$fuzzer")" && pwd)/fuzz-artifacts
mkdir -p "$artifacts"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus" "$corpus.dict"' EXIT

# User keys and a seed, made by nats-server's rules, so that lines get entries as the bytes
# around them change.
key=UBV3OMCW2CJ3ODYTBUK45SJVV67EE5B4YTFRVBRCFCJKO4XHX32RYZ5J
key2=UAZNN2PJ5IOMRJVPU4Q6CHKGF5AVYKVAC3OIRHCRRA7QYK5WPWDHDRG4
key3=UABLA35THLDUOYQTH6WWHJPBGTCNYIFN5PTX3HMJSHF32DIMSLLWXK4H
seed=SUAKY2MN7FYMYSBGY776KOECQE76MXG42P7XXU5AJANEFCMGUH47TFA2UI
printf '10.0.0.1,edge1,nkey-user=%s\n' "$key" >"$corpus/node"
printf 'address,name,key\r\n10.0.0.1,edge1,nkey-user=%s\r\n10.0.0.2,edge2,x nkey-user=%snkey-user=%s,z\r\n' \
  "$key" "$key2" "$key3" >"$corpus/crlf"
printf 'a,*,nkey-user=%s\na,n",nkey-user=%s\na,n,nkey-user=$V\na,n,nkey-user=%s\r}\r{ user: admin }\n,,nkey-user=\na,n,nkey-user=%s\n' \
  "$key" "$key" "$key" "$key" >"$corpus/hostile"
printf 'a,b\n\n\r\r\n,,,\na, blank ,nkey-user=%s\r\r\n' "$key" >"$corpus/odd"
printf 'a,\xc2\xa0edge2,nkey-user=%s\na,edge2.x q,nkey-user=%s\na,.x,nkey-user=%s\na,x..y,nkey-user=%s\na,x\xe3\x80\x80,nkey-user=%s\na,\xe2\x80\x8bx,nkey-user=%s\n' \
  "$key" "$key" "$key" "$key" "$key" "$key" >"$corpus/names"
printf 'a,n,nkey-user=%s\na,n,nkey-user=%sA\na,n,nkey-user=%s\na,n,nkey-user=0\na,n,nkey-user=%s\n' \
  "$seed" "$key" "${key,,}" "${key%?}A" >"$corpus/keys"
printf 'a,n,nkey-user=%s\nb,m,nkey-user=%s\n,,nkey-user=%s\nc,o,nkey-user=%s\nd,o,nkey-user=%s\n' \
  "$key" "$key" "$key2" "$key2" "$key3" >"$corpus/repeats"
printf '# a,b,nkey-user=%s\n#\r\n a,#x,nkey-user=%s\na,$JS,nkey-user=%s\na,_INBOX,nkey-user=%s\na,x_$,nkey-user=%s\n' \
  "$key" "$key" "$key2" "$key2" "$key3" >"$corpus/reserved"
printf 'a,site1,nkey-user=%s\na,site1.edge,nkey-user=%s\na,site10,nkey-user=%s\na,site1,nkey-user=%s\n' \
  "$key" "$key2" "$key3" "$key" >"$corpus/overlaps"
printf 'a,edge1,nkey-user=%s\n\n--next input--\na,edge1.x,nkey-user=%s\na,n,nkey-user=%s\n--next input--\na,edge1,nkey-user=%s\n' \
  "$key" "$key2" "$key" "$key3" >"$corpus/inputs"
{ printf 'a,'; head -c 255 /dev/zero | tr '\0' n; printf ',nkey-user=%s\na,' "$key"; head -c 256 /dev/zero | tr '\0' m
  printf ',nkey-user=%s\n' "$key2"; } >"$corpus/long-names"
printf '\xef\xbb\xbf# address,name,key\r\nedge-par-01,nkey-user=%s\r\na\tb\tnkey-user=%s\r\n"a","b","nkey-user=%s"\r\na,n,nkey-user=%s%s\r\n' \
  "$key" "$key2" "$key3" "$key" "$key" >"$corpus/export"
printf 'a,n,nkey-user=%s\nb,n,nkey-user=%s\nc,n.x,nkey-user=%s\n--next input--\n\xef\xbb\xbfd,n,nkey-user=%s\n' \
  "$key" "$key2" "$key3" "$key3" >"$corpus/same-names"
# Lines at the limit: 65535 bytes, then 65536.
{ printf 'a,'; head -c 65466 /dev/zero | tr '\0' n; printf ',nkey-user=%s\n' "$key"; } >"$corpus/longest"
{ printf 'a,'; head -c 65467 /dev/zero | tr '\0' n; printf ',nkey-user=%s\nb,c,nkey-user=%s\n' "$key" "$key2"; } \
  >"$corpus/too-long"

# The bytes the rules turn on.
cat >"$corpus.dict" <<DICT
"nkey-user="
"nkey-user=$key"
"$key"
"$key2"
"$key3"
"$seed"
","
"\\x0d\\x0a"
"\\x0d"
"\\x0a"
"\\x22"
"\\\\"
"*"
">"
"."
".."
"\$"
"S"
"U"
"\\x7f"
"\\x00"
"\\x1f"
" "
"\\xc2\\x85"
"\\xc2\\xa0"
"\\xe1\\x9a\\x80"
"\\xe2\\x80\\x80"
"\\xe2\\x80\\x8a"
"\\xe2\\x80\\x8b"
"\\xe2\\x80\\xa8"
"\\xe2\\x80\\xaf"
"\\xe2\\x81\\x9f"
"\\xe3\\x80\\x80"
"\\xef\\xbb\\xbf"
"#"
"\$JS"
"_INBOX"
"_"
"\\x0a--next input--\\x0a"
DICT

"$fuzzer" -dict="$corpus.dict" -max_total_time="$seconds" -max_len=140000 -len_control=1000 -print_final_stats=1 \
  -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" "$corpus"
