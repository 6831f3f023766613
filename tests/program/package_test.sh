#!/usr/bin/env bash
# Makes the Debian package from a build folder and checks it: its name, fields and files, that
# the program it unpacks to does what the built one does, and what lintian and mandoc say.
# Usage: package_test.sh SOURCE_FOLDER BUILD_FOLDER
set -euo pipefail
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

for tool in dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev lintian:lintian mandoc:mandoc file:file; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "package_test.sh: ${tool%%:*} is missing: install the Debian package ${tool#*:}" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test.sh: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"
package=nats-node-users
deb=$work/${package}_${version}_$(dpkg --print-architecture).deb
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
[[ -f $deb ]] || fail "no package named $(basename "$deb"); cpack made: $(ls "$work")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == "$package" ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), not $version"
[[ $(field Section) == utils ]] || fail "Section: $(field Section)"
[[ $(field Depends) == *libc6* ]] || fail "Depends, as dpkg-shlibdeps finds them, lack libc6: $(field Depends)"
[[ $(field Depends) == *libsodium* ]] ||
  fail "Depends, as dpkg-shlibdeps finds them, lack libsodium: $(field Depends)"
# Each shared library the program needs (libnats among them, once a run calls into it) comes
# from a package that Depends names.
depends=$(field Depends)
# The package names that Depends lists, one a line, without their versions.
depended=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for library in $(readelf -d "$build/node-users" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
  owners=$(dpkg -S "*/$library" 2>/dev/null | sed 's/[:,].*//' | sort -u) ||
    fail "no package holds $library, which the program needs"
  named=
  for owner in $owners; do grep -qxF "$owner" <<<"$depended" && named=$owner; done
  [[ -n $named ]] || fail "Depends name no package of $library ($owners): $depends"
done
[[ -n $(field Description | sed -n 2p) ]] || fail "no long description"

# The files, with their modes; directories aside.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' >"$work/files"
cat >"$work/expected" <<'FILES'
-rwxr-xr-x ./usr/bin/node-users
-rw-r--r-- ./usr/share/doc/nats-node-users/changelog.gz
-rw-r--r-- ./usr/share/doc/nats-node-users/copyright
-rw-r--r-- ./usr/share/doc/nats-node-users/examples/node-users-refresh.service
-rw-r--r-- ./usr/share/doc/nats-node-users/examples/node-users-refresh.timer
-rw-r--r-- ./usr/share/man/man1/node-users.1.gz
FILES
diff "$work/expected" "$work/files" >&2 || fail "the package holds other files than the expected"

dpkg-deb -x "$deb" "$work/root"
file "$work/root/usr/bin/node-users" | grep -q ', stripped' || fail "the program is not stripped"
gzip -dc "$work/root/usr/share/man/man1/node-users.1.gz" | cmp -s - "$source/node-users.1" ||
  fail "the man page is not the source's"
gzip -dc "$work/root/usr/share/doc/$package/changelog.gz" | head -n 1 |
  grep -q "^$package ($version) " || fail "the changelog does not start at $package $version"
grep -q '^License: ISC$' "$work/root/usr/share/doc/$package/copyright" || fail "copyright names no license"

"$build/node-users" <"$source/sample-nodes.txt" >"$work/built.out"
"$work/root/usr/bin/node-users" <"$source/sample-nodes.txt" >"$work/packaged.out" ||
  fail "the packaged program failed on the sample node list"
[[ -s $work/built.out ]] || fail "the built program wrote nothing for the sample node list"
cmp "$work/built.out" "$work/packaged.out" || fail "the packaged program writes other entries"

# The example units: the service runs the README's refresh command, and systemd takes both as
# they stand, once pointed at the unpacked program and man page.
examples=$work/root/usr/share/doc/$package/examples
# A unit's or the README's command: the lines from `first` on, joined where one ends in '\'.
command_of() {
  awk -v first="$1" 'index($0, first) == 1 { on = 1 }
    on { line = $0; sub(/ *\\$/, "", line); sub(/^ +/, " ", line); all = all line; if ($0 !~ /\\$/) exit }
    END { print all }' "$2"
}
unit_command=$(command_of 'ExecStart=' "$examples/node-users-refresh.service")
unit_command=${unit_command#ExecStart=}
[[ $unit_command == /usr/bin/node-users\ * ]] || fail "the service runs no /usr/bin/node-users"
[[ $(command_of '/usr/bin/node-users --jwt ' "$source/README.md") == "$unit_command" ]] ||
  fail "README.md shows another refresh command than the service's: $unit_command"
for option in --expires --revoke --push --push-creds --push-servers --jwt-dir -o; do
  [[ " $unit_command " == *" $option "* ]] || fail "the service's command lacks $option"
done
if command -v systemd-analyze >/dev/null; then
  mkdir "$work/units"
  for unit in "$examples"/*; do
    sed "s|/usr/bin/node-users|$work/root/usr/bin/node-users|" "$unit" >"$work/units/${unit##*/}"
  done
  # A key that it does not know is only a warning, with status 0: the units must pass without a
  # word.
  MANPATH=$work/root/usr/share/man systemd-analyze verify "$work/units"/* >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "systemd-analyze verify refused the example units"; }
  [[ ! -s $work/verify.log ]] ||
    { cat "$work/verify.log" >&2; fail "systemd-analyze verify warned of the example units"; }
else
  echo "package_test.sh: skipped systemd-analyze verify of the example units: systemd-analyze is missing: install the Debian package systemd" >&2
fi

# The README's uninstall, on a prefix of this test's own: after an install there, and whatever
# cpack wrote into the build folder, it leaves no file of the install.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
uninstall=$(grep "^sudo sh -c 'cd /usr/local && " "$source/README.md") ||
  fail "README.md holds no uninstall command"
uninstall=${uninstall#sudo }
eval "${uninstall//\/usr\/local/$prefix}" || fail "README.md's uninstall failed"
left=$(find "$prefix" -type f)
[[ -z $left ]] || fail "README.md's uninstall left: $left"

lintian --fail-on error,warning "$deb" || fail "lintian found errors or warnings"
mandoc -T lint -W warning "$source/node-users.1" || fail "mandoc found warnings in the man page"
grep -qx "\.Os node-users $version" "$source/node-users.1" ||
  fail "the man page's footer (.Os) does not name node-users $version"
echo "package_test.sh: $(basename "$deb") is sound"
