#!/usr/bin/env bash
# Builds the package a second time and compares it, byte for byte, with the
# first build (packaging.debian.build). The second build differs in all a
# packager's or a builder's machine may: another and longer directory,
# source files with other times, another time zone, locale and umask, and,
# where faketime is installed, a clock 400 days ahead. SOURCE_DATE_EPOCH
# comes from the changelog in both.
# Usage: reproducible_test.sh SOURCE_DIR FIRST_DEST SECOND_DEST
set -euo pipefail
src=$1 first=$2 second=$3
here=$(dirname "$0")
. "$here/debian_lib.sh"
use_packages "$first"

clock=()
if command -v faketime >/dev/null && faketime -f '+400d' true 2>/dev/null; then
  clock=(faketime -f '+400d')
  echo "second build: clock 400 days ahead ($("${clock[@]}" date -u '+%F'))"
else
  echo "second build: faketime is not installed, so only the real clock moved on (package faketime)"
fi
# Old times on every source file: dpkg-deb only lowers later times to
# SOURCE_DATE_EPOCH, so a time copied from the sources would show.
mkdir -p "$(dirname "$second")"
rc=0
(
  umask 0002
  export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 LANG=C.UTF-8
  exec "${clock[@]}" bash "$here/debian_build.sh" "$src" "$second" elfpare-second-build-in-another-directory \
    '2001-02-03 04:05:06'
) >"$second.log" 2>&1 || rc=$?
if [ $rc != 0 ]; then
  cat "$second.log"
  ((rc == 77)) && exit 77
  echo "FAIL: second package build"
  exit 1
fi
echo "first:  $first"
echo "second: $second"

fail=0
names() { (cd "$1" && ls ./*.deb | sed 's|^\./||' | LC_ALL=C sort); }
[ "$(names "$first")" = "$(names "$second")" ] ||
  { echo "FAIL: the builds made different packages"; diff <(names "$first") <(names "$second"); exit 1; }
for name in $(names "$first"); do
  a=$(sha256sum <"$first/$name" | cut -d' ' -f1)
  b=$(sha256sum <"$second/$name" | cut -d' ' -f1)
  echo "$name: $a $b"
  if [ "$a" != "$b" ]; then
    echo "FAIL: $name differs"
    fail=1
    diff <(dpkg-deb -c "$first/$name") <(dpkg-deb -c "$second/$name") || true
    diff <(dpkg-deb -I "$first/$name") <(dpkg-deb -I "$second/$name") || true
  fi
done
exit $fail
