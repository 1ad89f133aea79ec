#!/usr/bin/env bash
# elfpare over a batch of identical small programs in one invocation, against
# a floor that opens each file, reads its ELF header and writes it back, cuts
# it to the length elfpare gives it and closes it (bench/floor.c -w -s), in
# interleaved runs on fresh copies. Prints the best and median time of each
# and their ratio. Not part of the test suite: run by hand.
#   bash bench/batch.sh [ELFPARE]     (default: build/elfpare, built if missing)
# FILES (default 2000) copies of PROGRAM (default /bin/true), RUNS (default 7)
# runs each, in WORK (default /tmp/elfpare-batch-bench; put it on the file
# system to measure).
set -euo pipefail
cd "$(dirname "$0")/.."
elfpare=${1:-build/elfpare}
if [ ! -x "$elfpare" ]; then
  cmake -S . -B build -G Ninja >/dev/null && cmake --build build --target elfpare >/dev/null
fi
files=${FILES:-2000} runs=${RUNS:-7} program=${PROGRAM:-/bin/true}
work=${WORK:-/tmp/elfpare-batch-bench}
rm -rf "$work" && mkdir -p "$work/orig"
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/floor" bench/floor.c
for i in $(seq -w 1 "$files"); do cp "$program" "$work/orig/$i"; done
cp "$program" "$work/one" && "$elfpare" "$work/one"
length=$(stat -c %s "$work/one")
for r in $(seq "$runs"); do
  for way in elfpare floor; do
    rm -rf "$work/live" && cp -r "$work/orig" "$work/live" && sync
    start=$(date +%s%N)
    if [ $way = elfpare ]; then "$elfpare" "$work"/live/*; else "$work/floor" -w -s "$length" "$work"/live/*; fi
    echo "$way $((($(date +%s%N) - start) / 1000))"
  done
done | python3 -c '
import sys, statistics
t = {}
for line in sys.stdin:
    way, us = line.split(); t.setdefault(way, []).append(int(us) / 1000)
for way, v in t.items():
    print(f"{way:8} best {min(v):8.2f} ms  median {statistics.median(v):8.2f} ms")
e, f = t["elfpare"], t["floor"]
print(f"elfpare / floor: best {min(e) / min(f):.2f}, median {statistics.median(e) / statistics.median(f):.2f}")
'
echo "batch: $files copies of $program, $runs interleaved runs each, in $work"
