#!/usr/bin/env bash
# Benchmark of elfpare-tree over a copy of the system's /usr/bin and
# /usr/lib/<multiarch> (or of the folders in TREE_SOURCES): against an earlier build of elfpare-tree, against
# `find -exec elfpare {} +`, against a loop that runs file(1) on every file and
# elfpare on every ELF program, and against a floor program (bench/treefloor.c);
# also elfpare-tree --dry-run and --debug-dir (see bench/tree.py). Installs
# what it needs, builds, measures, checks the bytes, writes
# bench/results/tree.{json,md}. Not part of the test suite: run by hand.
#   bash bench/tree.sh            full run (RUNS, default 11, runs of each way,
#                                 LOOP_RUNS, default 1, of the file loop)
#   bash bench/tree.sh --quick    one run each, no strace, to try the script;
#                                 its results go to ${TMPDIR:-/tmp}/elfpare-bench-quick
# The earlier elfpare-tree: $TREE_OLD if set, else built from revision
# $TREE_OLD_REV (default f8c50b6, the last before the walk through O_PATH
# descriptors) into build-bench-old/.
# Scratch space: $BENCH_WORK (default /tmp/elfpare-tree-bench), needs three
# copies of the sources, the store (about as large as the programs) and 1 GiB
# more; removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

bash scripts/install-packages.sh bench/packages-tree.txt

cmake -S . -B build-bench -G Ninja -DELFPARE_TESTS=OFF -DELFPARE_WERROR=ON >/dev/null
cmake --build build-bench >/dev/null
cc -O2 -Wall -Wextra -Werror -o build-bench/treefloor bench/treefloor.c

tree_old=${TREE_OLD:-}
if [ -z "$tree_old" ]; then
  rev=${TREE_OLD_REV:-f8c50b6}
  rm -rf build-bench-old
  mkdir -p build-bench-old/src
  git archive "$rev" | tar -x -C build-bench-old/src
  cmake -S build-bench-old/src -B build-bench-old/build -G Ninja -DELFPARE_TESTS=OFF >/dev/null
  cmake --build build-bench-old/build --target elfpare-tree >/dev/null
  tree_old=build-bench-old/build/elfpare-tree
fi

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
# TREE_SOURCES (space-separated) replaces the two folders copied.
read -r -a sources <<<"${TREE_SOURCES:-/usr/bin /usr/lib/$multiarch}"

work=${BENCH_WORK:-/tmp/elfpare-tree-bench}
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
need_kib=$(($(du -skx "${sources[@]}" | awk '{s += $1} END {print s}') * 4 + 1024 * 1024))
free_kib=$(df -Pk "$work" | awk 'NR==2 {print $4}')
if ((free_kib < need_kib)); then
  echo "bench: need $((need_kib / 1024)) MiB free in $work, have $((free_kib / 1024)) MiB" >&2
  exit 1
fi

nice=()
if [ "$(id -u)" = 0 ]; then nice=(nice -n -10); fi
out=bench/results
args=(--runs "${RUNS:-11}" --loop-runs "${LOOP_RUNS:-1}")
if [[ " $* " == *" --quick "* ]]; then
  out=${TMPDIR:-/tmp}/elfpare-bench-quick
  args=(--runs 1 --loop-runs 1 --no-strace)
fi
"${nice[@]}" python3 -B bench/tree.py --elfpare build-bench/elfpare --tree build-bench/elfpare-tree \
  --tree-old "$tree_old" --floor build-bench/treefloor --work "$work" --out "$out" "${args[@]}" "${sources[@]}"
echo "bench: results in $out"
echo "bench: whole run including installs and build: $(($(date +%s) - started)) s"
