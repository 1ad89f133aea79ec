#!/usr/bin/env bash
# Benchmark of elfpare-tree over a copy of this machine's /usr/bin and
# /usr/lib/<multiarch>, against `find -exec elfpare {} +` and against a loop
# that runs file(1) on every file and elfpare on every ELF program (see
# bench/tree.py). Installs what it needs, builds, measures, checks the bytes,
# writes bench/results/tree.{json,md}. Not part of the test suite: run by hand.
#   bash bench/tree.sh            full run (21 runs each of elfpare-tree and
#                                 find -exec, 3 of the file loop)
#   bash bench/tree.sh --quick    one run each, no strace, to try the script;
#                                 its results go to ${TMPDIR:-/tmp}/elfpare-bench-quick
# Scratch space: $BENCH_WORK (default /tmp/elfpare-tree-bench), needs four
# copies of the sources and 1 GiB more; removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

bash scripts/install-packages.sh bench/packages-tree.txt

cmake -S . -B build-bench -G Ninja -DELFPARE_TESTS=OFF >/dev/null
cmake --build build-bench >/dev/null

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
sources=(/usr/bin "/usr/lib/$multiarch")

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
args=()
if [[ " $* " == *" --quick "* ]]; then
  out=${TMPDIR:-/tmp}/elfpare-bench-quick
  args=(--runs 1 --loop-runs 1 --no-strace)
fi
"${nice[@]}" python3 -B bench/tree.py --elfpare build-bench/elfpare --tree build-bench/elfpare-tree \
  --work "$work" --out "$out" "${args[@]}" "${sources[@]}"
echo "bench: results in $out"
echo "bench: whole run including installs and build: $(($(date +%s) - started)) s"
