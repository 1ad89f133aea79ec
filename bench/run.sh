#!/usr/bin/env bash
# Benchmark: elfpare against llvm-objcopy, GNU strip and eu-strip, and against
# the floor of the system calls (truncate(1); bench/floor.c, a program that
# opens the file, resizes it and closes it; dd reading a zero tail from the
# page cache). Installs what it needs, builds elfpare, measures, writes
# bench/results/{results.json,results.md,growth.dat,zerotail.dat} and the
# charts in docs/.
#   bash bench/run.sh            full run (about 10 minutes on 2 cores)
#   bash bench/run.sh --quick    few runs and small files, to try the script;
#                                its results go to ${TMPDIR:-/tmp}/elfpare-bench-quick
#   BENCH_BEFORE=/path/to/elfpare bash bench/run.sh
#                                also counts an earlier build's system calls
# Scratch space: $BENCH_WORK (default /tmp/elfpare-bench), needs about 4 GiB.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

mapfile -t wanted < <(sed 's/#.*//' bench/packages.txt | xargs -n1 | sort -u)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
export PATH="/usr/lib/llvm-14/bin:$PATH"

# The program as it ships (default build type), without the tests.
cmake -S . -B build-bench -G Ninja -DELFPARE_TESTS=OFF >/dev/null
cmake --build build-bench >/dev/null

work=${BENCH_WORK:-/tmp/elfpare-bench}
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
free_kib=$(df -Pk "$work" | awk 'NR==2 {print $4}')
if ((free_kib < 4 * 1024 * 1024)); then
  echo "bench: need 4 GiB free in $work, have $((free_kib / 1024)) MiB" >&2
  exit 1
fi
gcc -O2 -o "$work/floor" bench/floor.c

# Raised priority where allowed: other work on the machine then disturbs the
# timings less; it changes nothing on a quiet machine.
nice=()
if [ "$(id -u)" = 0 ]; then nice=(nice -n -10); fi
# A quick run's figures are no record: they go outside the tree.
out=bench/results charts=docs
if [[ " $* " == *" --quick "* ]]; then
  out=${TMPDIR:-/tmp}/elfpare-bench-quick charts=$out
fi
before=()
if [ -n "${BENCH_BEFORE:-}" ]; then before=(--before "$BENCH_BEFORE"); fi
"${nice[@]}" python3 -B bench/bench.py --elfpare build-bench/elfpare --floor "$work/floor" --floor-source bench/floor.c \
  --sample-source bench/sample/wordfreq.c --work "$work" --out "$out" "${before[@]}" "$@"
bash bench/chart.sh "$out/growth.dat" "$charts/perf-time-vs-size.png"
gnuplot -e "datafile='$out/zerotail.dat'; output='$charts/perf-zero-tail.png'" bench/chart-zerotail.gp
echo "bench: results in $out"
echo "bench: whole run including installs and build: $(($(date +%s) - started)) s"
