#!/usr/bin/env bash
# The i686 end-to-end run as on a machine whose kernel does not run i386 code:
# it must pass, every i386 program must run under qemu-i386, and only the one
# that needs the kernel (features-g, which qemu-user 7.2 cannot finish) may be
# skipped, with its reason on a "skipped:" line.
#
#   no-native-i386.sh ELFPARE WORKDIR
# Exit 0 pass, 1 failure, 77 when the i686 run itself is skipped for want of
# tools.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(ELFPARE_TEST_NO_NATIVE_I386=1 bash "$here/e2e.sh" "$1" "$2" i686 2>&1); rc=$?
echo "$out"
[ $rc -eq 77 ] && exit 77
problems=()
[ $rc -eq 0 ] || problems+=("e2e.sh i686 exited $rc")
runs=$(grep -E '^(ok   |skipped: |FAIL )\[i686\] ' <<<"$out")
# Every program but the one that may need the kernel ran under qemu.
while read -r line; do
  case $line in
    "ok   [i686] "*", via qemu-i386)") ;;
    "skipped: [i686] features-g: "*"ELFPARE_TEST_NO_NATIVE_I386=1"*) ;;
    *) problems+=("not run under qemu-i386 nor skipped for its reason: $line") ;;
  esac
done <<<"$runs"
[ "$(grep -c '\] features-g' <<<"$runs")" = 1 ] || problems+=("features-g neither ran nor was skipped")
grep -q '^ok   \[i686\] hello-static ' <<<"$runs" || problems+=("hello-static did not run")
for p in "${problems[@]}"; do echo "FAIL $p"; done
((${#problems[@]} == 0)) || exit 1
echo "i686 without native i386 code: $(grep -c '^ok' <<<"$runs") runs under qemu-i386, $(grep -c '^skipped' <<<"$runs") skipped"
