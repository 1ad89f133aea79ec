#!/usr/bin/env bash
# A user's first build on a clean Debian 12: a minimal bookworm root made by
# mmdebstrap holding only build-essential, cmake and ninja-build, and the
# project's committed files (git archive HEAD; the tree less .git and build
# folders where it is no git checkout) in /root/elfpare. There, as root and
# without a network:
#   - the root holds none of the test tools (else this proves nothing);
#   - the README's install commands run as written, line by line: the first
#     ```sh block after the "## Install" heading, within that section;
#   - the installed /usr/local/bin/elfpare prints its usage, elfpare-tree
#     --help its own, and the installed elfpare pares a copy of
#     elfpare-tree, which still runs;
#   - bash scripts/demo.sh runs;
#   - a configure that asks for the tests stops with one message naming the
#     Debian package of each missing tool.
# Each command runs in a mount, PID and network namespace of its own around
# the chroot: its /proc mount and every process in it go when it ends, so
# nothing is left mounted in the root, whatever way the test ends.
#
# The root is made once and kept in WORK_DIR as a tar named after its
# options and the archive's URLs (minutes to make; seconds to unpack).
# Skipped (77) without root, mmdebstrap, unshare or chroot, without the
# package archive, or where a namespace cannot be made.
#
# Usage: clean_build_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$(realpath "$1") work=$(realpath -m "$2")
skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  exit 1
}

# The README's block first, so that a README without one fails on any machine.
readme=$src/README.md
[ -f "$readme" ] || fail "no README.md in $src"
block=$(awk '
  /^## Install[[:space:]]*$/ { section = 1; next }
  section && !inside && /^## / { exit }
  section && !inside && /^```sh[[:space:]]*$/ { inside = 1; next }
  inside && /^```[[:space:]]*$/ { closed = 1; exit }
  inside { print }
  END { if (inside && !closed) print "UNCLOSED BLOCK" }' "$readme")
[ -n "$block" ] || fail "no \`\`\`sh block in the \"## Install\" section of $readme"
[[ $block != *"UNCLOSED BLOCK"* ]] || fail "the \`\`\`sh block of \"## Install\" in $readme is not closed"
# One command a line; a line ending in a backslash goes on in the next.
commands=()
line=''
while IFS= read -r part; do
  if [[ $part == *\\ ]]; then
    line+="${part%\\} "
    continue
  fi
  line+=$part
  [[ $line =~ ^[[:space:]]*(#|$) ]] || commands+=("$line")
  line=''
done <<<"$block"
((${#commands[@]})) || fail "the \`\`\`sh block of \"## Install\" in $readme holds no command"

[ "$(id -u)" = 0 ] || skip "not root; mmdebstrap and chroot need root"
for tool in mmdebstrap unshare chroot tar; do
  command -v $tool >/dev/null || skip "$tool is not installed (tests/packaging/packages.txt)"
done

# The archive apt uses here: bookworm and its updates and security suites.
mapfile -t sources < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' \
  2>/dev/null | awk '$3 == "main" && $2 ~ /^bookworm(-updates|-security)?$/ { print "deb " $1 " " $2 " main" }' |
  sort -u)
printf '%s\n' "${sources[@]}" | grep -q ' bookworm main$' || skip "apt has no Debian bookworm archive configured"
mirror=$(printf '%s\n' "${sources[@]}" | awk '$3 == "bookworm" { sub(/\/+$/, "", $2); print $2; exit }')
packages=build-essential,cmake,ninja-build
options=(--variant=apt --include=$packages --mode=root --format=tar)

start=$SECONDS
mkdir -p "$work"
root=$work/root
logs=$work/logs
# Mount points under DIR in this namespace (none are expected: the mounts are
# made in the commands' own namespaces), deepest first.
mounts_under() {
  awk -v dir="$1" '{ gsub(/\\040/, " ", $5) } index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}
remove_root() {
  local target
  while read -r target; do
    umount -l "$target" || true
  done < <(mounts_under "$root")
  [ -z "$(mounts_under "$root")" ] || {
    echo "FAIL: still mounted under $root; left in place"
    return 1
  }
  rm -rf "$root"
}
remove_root
rm -rf "$logs"
mkdir -p "$logs"
trap 'remove_root' EXIT

# --- the root -------------------------------------------------------------------
tarball=$work/bookworm-$(printf '%s\n' "${options[@]}" "${sources[@]}" | sha256sum | cut -c1-12).tar
if ! [ -s "$tarball" ]; then
  rm -f "$work"/bookworm-*.tar "$work"/bookworm-*.tar.part
  timeout 30 /usr/lib/apt/apt-helper download-file "$mirror/dists/bookworm/InRelease" "$work/InRelease.probe" \
    >"$logs/probe.log" 2>&1 || skip "the package archive $mirror cannot be reached: $(tail -n1 "$logs/probe.log")"
  rm -f "$work/InRelease.probe"
  t0=$SECONDS
  made=0
  timeout 480 mmdebstrap "${options[@]}" bookworm "$tarball.part" "${sources[@]}" >"$logs/mmdebstrap.log" 2>&1 || made=$?
  if ((made != 0)); then
    ((made != 124)) || skip "mmdebstrap did not finish within 480 s"
    why=$(grep -m1 -E '^(E|W):|error' "$logs/mmdebstrap.log" || tail -n1 "$logs/mmdebstrap.log")
    if grep -qiE 'Failed to fetch|Could not resolve|Temporary failure|Connection (failed|timed out|refused)|Unable to connect' \
      "$logs/mmdebstrap.log"; then
      skip "mmdebstrap could not fetch from $mirror: $why"
    fi
    tail -n 20 "$logs/mmdebstrap.log"
    fail "mmdebstrap could not make the root: $why"
  fi
  mv "$tarball.part" "$tarball"
  echo "root: bookworm with $packages (--variant=apt) made by mmdebstrap from $mirror in $((SECONDS - t0)) s"
else
  echo "root: $(basename "$tarball") from an earlier run"
fi
t0=$SECONDS
mkdir -p "$root"
tar -C "$root" -xf "$tarball"

# The project as a clone has it.
mkdir -p "$root/root/elfpare"
if git -C "$src" rev-parse --verify -q HEAD >/dev/null 2>&1 &&
  [ "$(git -C "$src" rev-parse --show-toplevel)" = "$(cd "$src" && pwd -P)" ]; then
  git -C "$src" archive HEAD | tar -C "$root/root/elfpare" -xf -
  echo "sources: commit $(git -C "$src" rev-parse --short HEAD)"
else
  tar -C "$src" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude='./obj-*' -cf - . |
    tar -C "$root/root/elfpare" -xf -
  echo "sources: the tree in $src (no git checkout)"
fi
echo "unpacked in $((SECONDS - t0)) s"

# in_root LINE: bash runs LINE in /root/elfpare in the root, as root, with a
# clean environment, in namespaces of its own (mounts, PIDs, network).
in_root() {
  unshare --mount --propagation private --pid --fork --kill-child --net -- /bin/sh -c '
    mount -t proc proc "$1/proc" || exit 125
    exec chroot "$1" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -c "cd /root/elfpare && $2"' sh "$root" "$1"
}
in_root true >"$logs/probe-chroot.log" 2>&1 ||
  skip "cannot run a chroot in namespaces of its own here: $(tail -n1 "$logs/probe-chroot.log")"

status=0
check() { # DESCRIPTION LOG COMMAND...: runs COMMAND, output to LOG, reports
  local what=$1 log=$2
  shift 2
  if "$@" >"$log" 2>&1; then
    echo "ok: $what"
  else
    echo "FAIL: $what (status $?); the end of $log:"
    tail -n 20 "$log" | sed 's/^/    /'
    status=1
    return 1
  fi
}

# --- clean: none of the test tools ------------------------------------------------
present=$(in_root 'for t in python3 FileCheck clang clang-format ld.lld; do command -v $t; done
                   ls -d /usr/lib/llvm-* /usr/include/gtest /usr/src/googletest 2>/dev/null; true')
[ -z "$present" ] || fail "the root is not clean; it has: $(echo $present)"
echo "ok: the root has build-essential, cmake and ninja-build and none of the test tools"

# --- the README's install commands, as written -------------------------------------
t0=$SECONDS
n=0
for line in "${commands[@]}"; do
  n=$((n + 1))
  check "README install line $n: $line" "$logs/install-$n.log" in_root "$line" || break
done
echo "install commands: $((SECONDS - t0)) s"

# --- the installed programs ---------------------------------------------------------
if ((status == 0)); then
  check "/usr/local/bin/elfpare prints its usage (status 0)" "$logs/elfpare.log" \
    in_root 'set -o pipefail; test -x /usr/local/bin/elfpare && /usr/local/bin/elfpare | grep "^Usage: elfpare "' || true
  check "/usr/local/bin/elfpare-tree --help prints its usage (status 0)" "$logs/elfpare-tree.log" \
    in_root 'set -o pipefail; test -x /usr/local/bin/elfpare-tree &&
             /usr/local/bin/elfpare-tree --help | grep "^Usage: elfpare-tree "' || true
  check "the installed elfpare pares a copy of elfpare-tree, which still runs" "$logs/pare.log" in_root '
    set -eo pipefail
    cp /usr/local/bin/elfpare-tree /tmp/copy
    before=$(stat -c %s /tmp/copy)
    elfpare /tmp/copy
    after=$(stat -c %s /tmp/copy)
    echo "$before bytes before, $after after"
    test "$after" -lt "$before"
    /tmp/copy --help | grep "^Usage: elfpare-tree "' || true
fi

# --- the demo -----------------------------------------------------------------------
t0=$SECONDS
if check "bash scripts/demo.sh" "$logs/demo.log" in_root 'bash scripts/demo.sh'; then
  grep -q '^hello from a pared program$' "$logs/demo.log" && grep -q 'bytes cut' "$logs/demo.log" ||
    {
      echo "FAIL: scripts/demo.sh did not show the pared program running:"
      sed 's/^/    /' "$logs/demo.log"
      status=1
    }
  sed 's/^/    /' "$logs/demo.log"
fi
echo "demo: $((SECONDS - t0)) s"

# --- asking for the tests here: one message, a package for each tool -----------------
set +e
in_root 'cmake -S . -B build-tests -G Ninja -DELFPARE_TESTS=ON' >"$logs/tests-configure.log" 2>&1
configured=$?
set -e
missing=()
for package in python3 llvm-14-tools llvm-14 libgtest-dev clang-format clang lld; do
  grep -q "install the Debian package $package\$" "$logs/tests-configure.log" || missing+=("$package")
done
errors=$(grep -c '^CMake Error' "$logs/tests-configure.log" || true)
if ((configured != 0)) && ((${#missing[@]} == 0)) && ((errors == 1)); then
  echo "ok: -DELFPARE_TESTS=ON stops the configure with one message naming every missing package"
else
  echo "FAIL: -DELFPARE_TESTS=ON here: status $configured, $errors CMake errors, packages not named: ${missing[*]:-none}"
  sed 's/^/    /' "$logs/tests-configure.log"
  status=1
fi

echo "clean build test: $((SECONDS - start)) s in all"
exit $status
