#!/usr/bin/env bash
# Builds and runs every test: the release build, then the AddressSanitizer and
# UndefinedBehaviorSanitizer build with the fuzzer. Debian packages that the tests need and the
# machine lacks are installed first when this runs as root; otherwise they are named.
set -euo pipefail
cd "$(dirname "$0")"

# make is only recommended by cmake, and an install without recommends leaves it out.
packages=(cmake make g++ libsodium-dev nettle-dev nlohmann-json3-dev clang libclang-rt-14-dev libgtest-dev tzdata nats-server libnats-dev
  dpkg-dev lintian mandoc file unicode-data systemd)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "test.sh: the tests need these Debian packages: ${missing[*]}" >&2
    echo "test.sh: install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "test.sh: installing ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# CTest shows a skipped test as "(Skipped)" alone: the reason stands in its output, on the line
# after GoogleTest's "FILE:LINE: Skipped".
skipped() {
  local log=$1/Testing/Temporary/LastTest.log
  [[ -f $log ]] || return 0
  awk -v build="$1" '
    /^[0-9]+\/[0-9]+ Test: / { test = $3 }
    reason { sub(/^skipped: /, ""); if (!seen[test]++) print "test.sh: " build ": " test " was skipped: " $0 }
    { reason = /: Skipped$/ }
  ' "$log"
}

status=0
cmake --workflow --preset test || status=$?
skipped build
if ((status == 0)); then
  cmake --workflow --preset sanitize || status=$?
  skipped build-sanitize
fi
exit "$status"
