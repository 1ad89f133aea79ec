#!/usr/bin/env bash
# The binary package dpkg-buildpackage made (packaging.debian.build): its
# control fields, contents that match what `cmake --install` installs, the
# compressed manual pages, the copyright file against LICENSE, file times
# from the changelog, the hardening of the packaged program, and the unpacked
# program paring a freshly compiled one.
# Usage: deb_test.sh DEST SOURCE_DIR BUILD_DIR VERSION HARDENING_FLAG...
set -euo pipefail
dest=$1 src=$2 build=$3 version=$4
shift 4
here=$(dirname "$0")
. "$here/debian_lib.sh"
use_packages "$dest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }
for tool in cc readelf; do
  command -v $tool >/dev/null || { echo "skipped: $tool is not installed (tests/packaging/packages.txt)"; exit 77; }
done

arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "elfpare_${version}_${arch}.deb" ] || bad "file name $(basename "$deb")"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = elfpare ] || bad "Package: $(field Package)"
# The changelog's version and the project's must agree.
[ "$(field Version)" = "$version" ] || bad "Version: $(field Version), the project is $version"
[ "$(field Architecture)" = "$arch" ] || bad "Architecture: $(field Architecture), want $arch"
[[ $(field Maintainer) =~ ^[^\<\>]+\ \<[^@\ ]+@[^@\ ]+\>$ ]] || bad "Maintainer is no name and address: $(field Maintainer)"
depends=$(field Depends)
echo "Depends: $depends"
[ -n "$depends" ] || bad "no Depends field: dpkg-shlibdeps did not run"
IFS=',' read -ra deps <<<"$depends"
for d in "${deps[@]}"; do
  [[ $d =~ ^[[:space:]]*libc6([[:space:]]|$) ]] || bad "depends on something besides libc6: '$d'"
done

# Contents: what `cmake --install` installs under /usr, manual pages
# compressed, the licence as the copyright file, plus the changelog.
DESTDIR=$work/stage cmake --install "$build" --prefix /usr >/dev/null
want=$( (cd "$work/stage" && find . ! -type d | sed -E 's|^\./||; s|^(usr/share/man/.*)$|\1.gz|' |
  grep -vx 'usr/share/doc/elfpare/LICENSE'
  printf '%s\n' usr/share/doc/elfpare/changelog.gz usr/share/doc/elfpare/copyright) | LC_ALL=C sort)
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | LC_ALL=C sort)
[ "$got" = "$want" ] || { bad "package contents differ from the installed tree"; diff <(echo "$want") <(echo "$got") || true; }

root=$work/root
dpkg-deb -x "$deb" "$root"
for page in $(cd "$work/stage" && find usr/share/man -type f); do
  gz=$root/$page.gz
  [ -f "$gz" ] || continue
  gzip -t "$gz" || bad "$page.gz is not valid gzip"
  zcat "$gz" | cmp -s - "$work/stage/$page" || bad "$page.gz differs from the installed page"
  # No time stamp in the gzip header (bytes 4..7).
  [ "$(od -An -tu4 -j4 -N4 "$gz" | tr -d ' ')" = 0 ] || bad "$page.gz carries a time stamp"
done
# The licence paragraphs of debian/copyright are LICENSE's, word for word.
licence=$(sed -n '/^Permission/,$p' "$src/LICENSE")
copyright=$(sed -n '/^License: Expat$/,$p' "$root/usr/share/doc/elfpare/copyright" | sed -n '/^ /p' | sed 's/^ //; s/^\.$//')
[ "$licence" = "$copyright" ] || { bad "copyright's Expat text differs from LICENSE"; diff <(echo "$licence") <(echo "$copyright") || true; }
head -n1 "$root/usr/share/doc/elfpare/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  bad "copyright is not in the machine-readable format"

# Every file time is the changelog's date.
epoch=$(dpkg-parsechangelog -l "$src/debian/changelog" -STimestamp)
times=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time --utc | awk '{print $4 " " $5}' | sort -u)
[ "$times" = "$(date -u -d "@$epoch" '+%F %T')" ] || bad "file times $times, want the changelog's $(date -u -d "@$epoch" '+%F %T')"

bin=$root/usr/bin/elfpare
"$bin" | grep -qx "elfpare $version" || bad "unpacked program does not report version $version"

# Hardening of the packaged programs; their DWARF is in the -dbgsym package.
for prog in elfpare elfpare-tree; do
  packaged=$root/usr/bin/$prog
  if [ -n "$dbgsym" ]; then
    [ -d "$work/dbg" ] || dpkg-deb -x "$dbgsym" "$work/dbg"
    id=$(readelf -n "$packaged" | sed -n 's/.*Build ID: //p')
    debug=$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [ -f "$debug" ] || bad "no debug file for $prog's build ID $id in $(basename "$dbgsym")"
  else
    bad "no -dbgsym package next to $(basename "$deb")"
    debug=$packaged
  fi
  rc=0
  bash "$here/hardening_test.sh" "$packaged" "$debug" "$@" || rc=$?
  case $rc in
  0) ;;
  77) echo "(hardening checks of $prog skipped)" ;;
  *) bad "hardening of the packaged $prog" ;;
  esac
done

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
