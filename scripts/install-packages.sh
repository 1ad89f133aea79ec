#!/usr/bin/env bash
# Installs the Debian packages named in the given lists (one or more names a
# line, # for comments) that are not installed yet. As another user it only
# names what is missing, so what needs it skips. Status 1 when apt-get failed.
#
#   bash scripts/install-packages.sh tests/packages.txt tests/*/packages.txt
set -uo pipefail
mapfile -t wanted < <(cat "$@" 2>/dev/null | sed 's/#.*//' | xargs -n1 | sort -u)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0
if [ "$(id -u)" != 0 ]; then
  echo "not root; these packages are missing and what needs them is skipped: ${missing[*]}"
  exit 0
fi
echo "installing: ${missing[*]}"
apt-get -o DPkg::Lock::Timeout=600 update -qq &&
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
