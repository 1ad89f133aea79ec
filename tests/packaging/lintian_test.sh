#!/usr/bin/env bash
# lintian on everything the package build made (packaging.debian.build):
# the source package, the binary packages and the build information. No
# error and no warning; informational and pedantic tags are printed for
# the log.
# Usage: lintian_test.sh DEST
set -euo pipefail
dest=$1
. "$(dirname "$0")/debian_lib.sh"
use_packages "$dest"
command -v lintian >/dev/null || { echo "skipped: lintian is not installed (package lintian)"; exit 77; }
[ -n "$changes" ] || { echo "FAIL: no .changes in $dest"; exit 1; }
lintian --version
# Tags overridden in debian/source/lintian-overrides are not shown (and with
# --show-overrides lintian would fail on them).
rc=0
lintian --fail-on error,warning --info --pedantic "$changes" 2>&1 || rc=$?
if [ $rc != 0 ]; then
  echo "FAIL: lintian exited $rc"
  exit 1
fi
