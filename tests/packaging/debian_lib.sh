# Sourced by the tests that use the packages the packaging.debian.build test
# made: skips with its reason where that build was skipped, fails where it
# left nothing.
# Usage: use_packages DEST   (sets deb, dbgsym, changes)
use_packages() {
  local dest=$1
  if [ -f "$dest/skipped" ]; then
    echo "skipped: the package build was skipped: $(sed 's/^skipped: //' "$dest/skipped")"
    exit 77
  fi
  deb=$(ls "$dest"/elfpare_*.deb 2>/dev/null | head -n1)
  dbgsym=$(ls "$dest"/elfpare-dbgsym_*.deb 2>/dev/null | head -n1)
  changes=$(ls "$dest"/elfpare_*.changes 2>/dev/null | head -n1)
  [ -n "$deb" ] || { echo "FAIL: no package in $dest (the packaging.debian.build test makes it)"; exit 1; }
}
