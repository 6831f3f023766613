#!/usr/bin/env bash
# Builds node-users where the linker refuses -z, as Apple's does ("ld: unknown option: -z"), and
# checks that the program still comes out, without those flags, and writes what the build in
# BUILD_FOLDER writes; and that the program of BUILD_FOLDER, whose linker takes them, has them.
# Usage: linker_without_z_test.sh SOURCE_FOLDER BUILD_FOLDER
set -euo pipefail
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
fail() { echo "linker_without_z_test.sh: $*" >&2; exit 1; }

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ -x $compiler ]] || fail "no compiler in $build/CMakeCache.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The compiler, but a link that passes the linker -z fails.
cat >"$work/c++" <<WRAPPER
#!/bin/sh
compiling=no
for arg in "\$@"; do [ "\$arg" = -c ] && compiling=yes; done
if [ \$compiling = no ]; then
  for arg in "\$@"; do
    case "\$arg" in -z | -Wl,-z* | -Wl,*,-z*) echo "ld: unknown option: -z" >&2; exit 1 ;; esac
  done
fi
exec "$compiler" "\$@"
WRAPPER
chmod +x "$work/c++"
echo 'int main() { return 0; }' >"$work/probe.cpp"
"$work/c++" -o "$work/probe" "$work/probe.cpp" || fail "the stand-in links nothing"
if "$work/c++" -Wl,-z,now -o "$work/probe" "$work/probe.cpp" 2>/dev/null; then
  fail "the stand-in takes -z"
fi

cmake -S "$source" -B "$work/build" -DCMAKE_CXX_COMPILER="$work/c++" -DCMAKE_BUILD_TYPE=Release \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configuring failed"; }
cmake --build "$work/build" --target node-users -j 4 >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "no program where the linker refuses -z"; }
grep -q '^NODE_USERS_LINKS_WITH_Z_now:INTERNAL=$' "$work/build/CMakeCache.txt" ||
  fail "the configuration thinks that the linker takes -z now"

"$build/node-users" "$source/sample-nodes.txt" >"$work/expected.out"
"$work/build/node-users" "$source/sample-nodes.txt" >"$work/built.out" ||
  fail "the program built without -z failed on the sample node list"
cmp "$work/expected.out" "$work/built.out" || fail "the program built without -z writes other entries"

# Where the linker takes them, the flags are there: a read-only table of imports, bound at once.
readelf -d "$build/node-users" | grep -q 'FLAGS.*NOW' || fail "$build/node-users is not linked with -z now"
readelf -l "$build/node-users" | grep -q GNU_RELRO || fail "$build/node-users is not linked with -z relro"
echo "linker_without_z_test.sh: built without -z, and with it where the linker takes it"
