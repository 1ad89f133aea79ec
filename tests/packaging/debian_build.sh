#!/usr/bin/env bash
# Builds the Debian package from a copy of the source tree, as a packager
# would: `dpkg-buildpackage -us -uc` (source and binary packages) in
# DEST/<DIRNAME>, the results in DEST. The copy holds the files git tracks,
# as they are in the work tree (everything but build folders where the tree
# is no git checkout), so no build folder of the tree leaks into the source
# package.
# Usage: debian_build.sh SOURCE_DIR DEST [DIRNAME [SOURCE_TIME]]
#   SOURCE_TIME (a `touch -d` date) is given to every file of the copy.
# Exit 77 with "skipped: reason" where the tools or build dependencies are
# missing; the reason is left in DEST/skipped for the tests that use DEST.
set -euo pipefail
src=$1 dest=$2 dirname=${3:-elfpare} source_time=${4:-}

rm -rf "$dest"
mkdir -p "$dest"
skip() {
  echo "skipped: $*" | tee "$dest/skipped"
  exit 77
}
command -v dpkg-buildpackage >/dev/null || skip "dpkg-buildpackage is not installed (package dpkg-dev)"
command -v dh >/dev/null || skip "dh is not installed (package debhelper)"
if ! unmet=$(cd "$src" && dpkg-checkbuilddeps 2>&1); then
  [[ $unmet == *"Unmet build dependencies"* ]] || { echo "$unmet"; echo "FAIL: dpkg-checkbuilddeps"; exit 1; }
  skip "build dependencies missing: ${unmet##*dependencies: }"
fi

tree=$dest/$dirname
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
  [ "$(git -C "$src" rev-parse --show-toplevel)" = "$(cd "$src" && pwd -P)" ]; then
  # Tracked files less those deleted in the work tree.
  (cd "$src" && git ls-files -z --cached | grep -zvxFf <(git ls-files -z --deleted | tr '\0' '\n') |
    tar --null -T - -cf -) | tar -C "$tree" -xf -
else
  tar -C "$src" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude='./obj-*' -cf - . |
    tar -C "$tree" -xf -
fi
[ -z "$source_time" ] || find "$tree" -exec touch -h -d "$source_time" {} +

if ! (cd "$tree" && dpkg-buildpackage -us -uc) >"$dest/build.log" 2>&1; then
  tail -n 40 "$dest/build.log"
  echo "FAIL: dpkg-buildpackage in $tree (log: $dest/build.log)"
  exit 1
fi
ls "$dest"/*.deb >/dev/null 2>&1 || { echo "FAIL: no .deb in $dest"; exit 1; }
for f in "$dest"/*.deb; do
  echo "built $(basename "$f"): $(stat -c %s "$f") bytes, sha256 $(sha256sum <"$f" | cut -d' ' -f1)"
done
