#!/usr/bin/env bash
# Installs what the tests need where it is missing, builds elfpare with
# warnings as errors, and runs the whole suite under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

# Packages: tests/packages.txt plus one packages.txt per test suite folder.
bash scripts/install-packages.sh tests/packages.txt tests/*/packages.txt

# The tests are asked for every time: a build folder configured without them
# (by hand, from the README) keeps that in its cache otherwise.
cmake -S . -B build -G Ninja -DELFPARE_TESTS=ON -DELFPARE_WERROR=ON
cmake --build build
# Both passes run whatever the first one gives; the script fails if either did.
suite=passed
ctest --test-dir build --output-on-failure -j"$(nproc)" || suite=FAILED

# --- Sanitizer pass ----------------------------------------------------------
# The fast suites again, built with AddressSanitizer and UBSan; any report
# fails the run. The cross-processor end-to-end suite and the fuzz run (whose
# target carries both sanitizers anyway) stay with the normal build, and so
# does tree.hostile, which traces the programs (LeakSanitizer cannot run
# under ptrace) and takes /proc away (where it reads its options).
sanitizer_pass() {
  export ASAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  cmake -S . -B build-asan -G Ninja -DELFPARE_TESTS=ON -DELFPARE_WERROR=ON -DELFPARE_SANITIZE=ON &&
    cmake --build build-asan --target elfpare elfpare-tree elfpare_unit &&
    build-asan/tests/unit/elfpare_unit --gtest_brief=1 &&
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -R '^(lit|reliability\.|tree$|tree\.store$)' -E '^reliability\.fuzz$'
}
sanitizers=passed
(sanitizer_pass) || sanitizers=FAILED
# --- end of sanitizer pass ---------------------------------------------------

echo "test suite (build): $suite; sanitizer pass (build-asan): $sanitizers"
[ "$suite" = passed ] && [ "$sanitizers" = passed ]
