#!/usr/bin/env bash
# Runs the account JWT fuzzer for a while from account claims of both kinds. An input that breaks
# a rule is kept in fuzz-artifacts/ beside the fuzzer: make it a test of what it shows.
# Usage: account_jwt_fuzz.sh FUZZER [SECONDS]
set -euo pipefail
fuzzer=$1
seconds=${2:-30}
artifacts=$(cd "$(dirname "$fuzzer")" && pwd)/fuzz-artifacts
mkdir -p "$artifacts"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# The fuzzer puts its operator's, account's and signing key's public keys for @O, @A and @S.
allow='["central.>","errorCentral.>","{{name()}}.>"]'
# And the scope as NATS's JavaScript library writes it, with the limits it leaves empty.
javascript='"src":[],"times":[],"locale":"","bearer_token":false,"allowed_connection_types":[]'
for kind in scoped javascript plain; do
  if [[ $kind == scoped ]]; then
    keys='[{"kind":"user_scope","key":"@S","template":{"pub":{"allow":'$allow'},"sub":{"allow":'$allow'},"subs":-1,"data":-1,"payload":-1}}]'
  elif [[ $kind == javascript ]]; then
    keys='[{"kind":"user_scope","key":"@S","role":"nodes","template":{"data":-1,"payload":-1,"subs":-1,'$javascript',"pub":{"allow":'$allow'},"sub":{"allow":'$allow'}}}]'
  else
    keys='["@S"]'
  fi
  printf '{"iss":"@O","sub":"@A","nats":{"signing_keys":%s,"revocations":{"*":1700000000},"type":"account","version":2}}' \
    "$keys" >"$corpus/$kind"
done
# And claims a byte away from what must be refused: a key that would fold onto "name", the
# account's key that would be a second listing of @S, and the largest times Go reads.
printf '{"iss":"@O","sub":"@A","name":"nodes","namf":"x","exp":9223372036854775807,"nats":{"signing_keys":["@S","@A"],"revocations":{"*":9223372036854775807},"type":"account","version":2}}' \
  >"$corpus/near"
# And claims that must be refused, which a check that let them through would be caught on at
# once: a key twice, a key in a spelling NATS reads as another (the long s as s), a signing key
# listed with a scope and then plain, as NATS would keep it.
nats='"nats":{"signing_keys":["@S"],"type":"account","version":2}'
printf '{"iss":"@O","sub":"@A",%s,%s}' "$nats" "$nats" >"$corpus/twice"
printf '{"iss":"@O","sub":"@A",%s,"NAT\\u017f":{}}' "$nats" >"$corpus/spelling"
printf '{"iss":"@O","sub":"@A","nats":{"signing_keys":[{"key":"@S","kind":"user_scope","template":{}},"@S"],"type":"account","version":2}}' \
  >"$corpus/listed-twice"
"$fuzzer" -max_total_time="$seconds" -artifact_prefix="$artifacts/" "$corpus"
