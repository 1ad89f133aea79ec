#!/usr/bin/env bash
# The built package (packaging.debian.build) installs with dpkg -i on this
# machine, both programs and their manual pages work, and dpkg -r takes away every
# file and folder it brought. Needs root; left alone where elfpare is
# already installed here, so as not to replace it.
# Usage: deb_install_test.sh DEST VERSION
set -euo pipefail
dest=$1 version=$2
. "$(dirname "$0")/debian_lib.sh"
use_packages "$dest"
[ "$(id -u)" = 0 ] || { echo "skipped: installing a package needs root"; exit 77; }
if dpkg-query -W -f='${Status}' elfpare 2>/dev/null | grep -q ' ok installed$'; then
  echo "skipped: an elfpare package is installed already ($(dpkg-query -W -f='${Version}' elfpare))"
  exit 77
fi
# Minimal images tell dpkg to leave out manual pages and docs.
if excl=$(grep -hs '^path-exclude.*/usr/share/\(man\|doc\)' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*); then
  echo "skipped: dpkg here leaves files out ($excl)"
  exit 77
fi
work=$(mktemp -d)
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# Another dpkg or apt on this machine may hold the lock: wait for it.
run_dpkg() {
  local i out
  for ((i = 0; i < 120; i++)); do
    if out=$(dpkg "$@" 2>&1); then
      echo "$out"
      return 0
    fi
    grep -q 'lock' <<<"$out" || { echo "$out"; return 1; }
    sleep 5
  done
  echo "$out"
  return 1
}
installed=0
cleanup() {
  ((installed)) && run_dpkg -r elfpare >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# What the package holds, and which of its folders exist before it comes.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\.||; s|/$||' | grep . >"$work/paths"
while read -r p; do
  if [ -e "$p" ] || [ -L "$p" ]; then echo "$p"; fi
done <"$work/paths" >"$work/before"
grep -vxFf "$work/before" "$work/paths" >"$work/new" || true
echo "the package brings $(wc -l <"$work/new") paths not on this machine yet"

run_dpkg -i "$deb" || { echo "FAIL: dpkg -i"; exit 1; }
installed=1
[ "$(dpkg-query -W -f='${Status} ${Version}' elfpare)" = "install ok installed $version" ] ||
  bad "status after dpkg -i: $(dpkg-query -W -f='${Status} ${Version}' elfpare)"
[ "$(command -v elfpare)" = /usr/bin/elfpare ] || bad "elfpare on PATH is '$(command -v elfpare)'"
elfpare | grep -qx "elfpare $version" || bad "installed elfpare does not report version $version"
[ "$(command -v elfpare-tree)" = /usr/bin/elfpare-tree ] || bad "elfpare-tree on PATH is '$(command -v elfpare-tree)'"
elfpare-tree --help | grep -qx "elfpare-tree $version" || bad "installed elfpare-tree does not report version $version"
if command -v man >/dev/null; then
  for prog in elfpare elfpare-tree; do
    page=$(MANPAGER=cat MANWIDTH=80 man $prog 2>&1) || bad "man $prog failed: $page"
    grep -q '^NAME' <<<"$page" && grep -q "$prog" <<<"$page" || bad "man $prog shows no NAME section"
    [ "$(man -w $prog)" = /usr/share/man/man1/$prog.1.gz ] || bad "man -w $prog: $(man -w $prog)"
  done
else
  echo "skipped: man is not installed (package man-db), so the page is not shown"
fi
# dpkg's own list must be what the package holds.
diff <(dpkg -L elfpare | grep -vx '/\.' | LC_ALL=C sort) <(LC_ALL=C sort "$work/paths") ||
  bad "dpkg -L differs from the package's contents"

run_dpkg -r elfpare || bad "dpkg -r"
installed=0
dpkg-query -W -f='${Status}' elfpare 2>/dev/null | grep -q ' ok installed$' && bad "still installed after dpkg -r"
while read -r p; do
  if [ -e "$p" ] || [ -L "$p" ]; then bad "$p is left after dpkg -r"; fi
done <"$work/new"
while read -r p; do
  [ -e "$p" ] || bad "$p, there before the package, is gone after dpkg -r"
done <"$work/before"
exit $fail
