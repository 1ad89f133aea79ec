#!/usr/bin/env bash
# Builds the Debian package with CPack into a scratch folder, checks its control
# fields and contents, unpacks it into a throwaway root and pares a freshly
# compiled program with the unpacked binary.
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1 src=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }
for tool in dpkg-shlibdeps cc readelf; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed (tests/packaging/packages.txt)"; exit 77; }
done

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { ls -l "$work/out"; echo "FAIL: expected one .deb"; exit 1; }
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "elfpare_${version}_${arch}.deb" ] || bad "file name $(basename "$deb")"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = elfpare ] || bad "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || bad "Version: $(field Version), want $version"
[ "$(field Architecture)" = "$arch" ] || bad "Architecture: $(field Architecture), want $arch"
depends=$(field Depends)
echo "Depends: $depends"
[ -n "$depends" ] || bad "no Depends field: dpkg-shlibdeps did not run"
IFS=',' read -ra deps <<<"$depends"
for d in "${deps[@]}"; do
  [[ $d =~ ^[[:space:]]*libc6([[:space:]]|$) ]] || bad "depends on something besides libc6: '$d'"
done

# Exactly three files, the page compressed and the licence as copyright.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | LC_ALL=C sort)
want=$'./usr/bin/elfpare\n./usr/share/doc/elfpare/copyright\n./usr/share/man/man1/elfpare.1.gz'
[ "$files" = "$want" ] || { bad "contents differ"; diff <(echo "$want") <(echo "$files") || true; }

root=$work/root
dpkg -x "$deb" "$root"
page=$root/usr/share/man/man1/elfpare.1.gz
gzip -t "$page" || bad "manual page is not valid gzip"
zcat "$page" | cmp -s - "$src/doc/elfpare.1" || bad "compressed manual page differs from doc/elfpare.1"
# gzip -n: no time stamp in the header (bytes 4..7), so rebuilds are identical.
[ "$(od -An -tu4 -j4 -N4 "$page" | tr -d ' ')" = 0 ] || bad "manual page gzip header carries a time stamp"
cmp -s "$root/usr/share/doc/elfpare/copyright" "$src/LICENSE" || bad "copyright differs from LICENSE"

bin=$root/usr/bin/elfpare
"$bin" | grep -qx "elfpare $version" || bad "unpacked program does not report version $version"

# A real program with debug information, pared by the unpacked binary.
printf '#include <stdio.h>\nint main(int c, char **v){printf("%%d args from %%s\\n", c, v[0] ? "me" : "?");return 3;}\n' >"$work/hello.c"
cc -g -O2 -o "$work/hello" "$work/hello.c"
before=$(stat -c %s "$work/hello")
"$bin" "$work/hello" || bad "elfpare exited $?"
after=$(stat -c %s "$work/hello")
echo "hello: $before bytes before, $after after"
((after < before)) || bad "program did not shrink ($before -> $after)"
set +e
out=$("$work/hello" a b); rc=$?
set -e
[ "$out" = "3 args from me" ] && [ $rc = 3 ] || bad "pared program misbehaves: '$out' status $rc"
readelf -S "$work/hello" 2>&1 | grep -q 'There are no sections in this file' || bad "section headers still present"
exit $fail
