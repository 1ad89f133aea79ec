#!/usr/bin/env bash
# Builds elfpare for other processors with the toolchain files in
# cmake/toolchains and runs each build's tests under qemu-user: the lit suite,
# the unit tests, and the comparison with a native build (build-cross-native)
# on one set of files.
#
#   bash scripts/cross-test.sh [processor...]     (default: every toolchain file)
#
# A processor whose cross compiler or qemu-user program is missing is
# reported as skipped. Exit status 1 when any build or test failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if (($#)); then
  processors=("$@")
else
  processors=()
  for f in cmake/toolchains/*.cmake; do
    [ "$(basename "$f")" = debian-cross.cmake ] || processors+=("$(basename "$f" .cmake)")
  done
fi

# Packages: what the build and the suites need, and the cross compilers.
bash scripts/install-packages.sh tests/packages.txt tests/cross/packages.txt ||
  echo "could not install every package; the processors that need a missing one are skipped"

# Counts the cases in JUnit files: "passed skipped failed".
count() {
  python3 - "$@" <<'PY'
import sys, xml.etree.ElementTree as ET
p = s = f = 0
for path in sys.argv[1:]:
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        continue
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            f += 1
        elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
            s += 1
        else:
            p += 1
print(p, s, f)
PY
}

summary=()
failed=0
fail() { # processor reason
  summary+=("$1: FAILED: $2")
  failed=1
}

echo "=== native reference build (build-cross-native)"
reference=""
if cmake -S . -B build-cross-native -G Ninja -DELFPARE_TESTS=OFF >/dev/null && cmake --build build-cross-native; then
  reference=$root/build-cross-native/elfpare
else
  fail native "the native reference build failed; the comparisons will skip"
fi

for proc in "${processors[@]}"; do
  toolchain=cmake/toolchains/$proc.cmake
  if [ ! -f "$toolchain" ]; then
    fail "$proc" "no toolchain file $toolchain"
    continue
  fi
  triple=$(sed -n 's/^set(ELFPARE_CROSS_TRIPLE \(.*\))$/\1/p' "$toolchain")
  qemu=$(sed -n 's/^set(ELFPARE_CROSS_QEMU \(.*\))$/\1/p' "$toolchain")
  echo "=== $proc ($triple, under $qemu)"
  if ! command -v "$triple-g++" >/dev/null; then
    summary+=("$proc: skipped: cross compiler $triple-g++ not installed (package g++-$triple)")
    continue
  fi
  if [ ! -x "/usr/bin/$qemu" ]; then
    summary+=("$proc: skipped: /usr/bin/$qemu not installed (package qemu-user)")
    continue
  fi
  build=build-cross-$proc
  mkdir -p "$build"
  if ! cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DELFPARE_TESTS=ON -DELFPARE_WERROR=ON \
    -DELFPARE_REFERENCE="$reference" >"$build/configure.log" 2>&1; then
    cat "$build/configure.log"
    fail "$proc" "configure failed"
    continue
  fi
  if ! cmake --build "$build"; then
    fail "$proc" "build failed"
    continue
  fi
  file -b "$build/elfpare"
  results=("$build/tests/lit-results.xml" "$build/tests/cross-compare-results.xml" "$build/ctest-results.xml"
    "$build/ctest-results-unit.xml")
  rm -f "${results[@]}"
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --output-junit "$root/$build/ctest-results.xml"
  status=$?
  # The unit tests are the CTest cases other than the two suites that
  # report their own cases.
  python3 - "$build/ctest-results.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
try:
    root = ET.parse(sys.argv[1]).getroot()
except (OSError, ET.ParseError):
    sys.exit()
for case in list(root.iter("testsuite")) + [root]:
    for c in [c for c in case.findall("testcase") if c.get("name") in ("lit", "cross-compare")]:
        case.remove(c)
ET.ElementTree(root).write(sys.argv[1][:-4] + "-unit.xml")
PY
  read -r lp ls lf < <(count "$build/tests/lit-results.xml")
  read -r up us uf < <(count "$build/ctest-results-unit.xml")
  read -r cp cs cf < <(count "$build/tests/cross-compare-results.xml")
  line="$proc: passed $((lp + up + cp)), skipped $((ls + us + cs)), failed $((lf + uf + cf))"
  line+=" (lit $lp/$ls/$lf, unit $up/$us/$uf, comparison $cp/$cs/$cf; passed/skipped/failed)"
  if [ -z "$reference" ]; then
    line+="; comparison skipped: no native reference build"
  fi
  if ((status != 0 || lf + uf + cf > 0)); then
    fail "$proc" "ctest exit status $status; $line"
  else
    summary+=("$line")
  fi
done

echo
echo "=== cross-test summary"
printf '%s\n' "${summary[@]}"
exit $failed
