#!/usr/bin/env bash
# `cmake --install` lands exactly the two programs, their manual pages and the licence,
# byte for byte as built, both under a plain prefix and under DESTDIR.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
expected=$'bin/elfpare\nbin/elfpare-tree\nshare/doc/elfpare/LICENSE\nshare/man/man1/elfpare-tree.1\nshare/man/man1/elfpare.1'

check_tree() { # ROOT LABEL
  local root=$1 label=$2 got
  got=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
  if [ "$got" != "$expected" ]; then
    echo "FAIL $label: installed files differ"; diff <(echo "$expected") <(echo "$got") || true; fail=1; return
  fi
  for page in elfpare.1 elfpare-tree.1; do
    cmp -s "$root/share/man/man1/$page" "$src/doc/$page" || { echo "FAIL $label: manual page differs from doc/$page"; fail=1; }
  done
  cmp -s "$root/share/doc/elfpare/LICENSE" "$src/LICENSE" || { echo "FAIL $label: licence differs from LICENSE"; fail=1; }
  [ -x "$root/bin/elfpare" ] || { echo "FAIL $label: bin/elfpare is not executable"; fail=1; }
  "$root/bin/elfpare" | grep -q '^Usage: elfpare FILE\.\.\.$' || { echo "FAIL $label: installed program does not run"; fail=1; }
  "$root/bin/elfpare-tree" --help | grep -q '^Usage: elfpare-tree \[OPTION\]\.\.\. DIR\.\.\.$' || { echo "FAIL $label: installed elfpare-tree does not run"; fail=1; }
  echo "ok $label"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_tree "$work/prefix" "--prefix"

# Staged install: everything under DESTDIR, nothing at the real prefix.
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/elfpare-destdir-test >/dev/null
[ ! -e /opt/elfpare-destdir-test ] || { echo "FAIL DESTDIR: files written outside DESTDIR"; fail=1; }
check_tree "$work/stage/opt/elfpare-destdir-test" "DESTDIR"
exit $fail
