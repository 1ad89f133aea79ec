#!/usr/bin/env bash
# elfpare over a batch of identical small programs in one invocation, against
# a floor that opens each file, reads its ELF header and writes it back, cuts
# it to the length elfpare gives it and closes it (bench/floor.c -w -s), in
# interleaved runs on fresh copies. Prints the best and median wall-clock and
# CPU (user + system) time of each, and their ratios to the floor. Not part of
# the test suite: run by hand.
#   bash bench/batch.sh [ELFPARE [OTHER-ELFPARE]]
# ELFPARE defaults to build/elfpare (built if missing); OTHER-ELFPARE, another
# build to time beside it. FILES (default 2000) copies of PROGRAM (default
# /bin/true), RUNS (default 15) runs each, in WORK (default
# /tmp/elfpare-batch-bench; put it on the file system to measure).
set -euo pipefail
cd "$(dirname "$0")/.."
elfpare=${1:-build/elfpare}
if [ ! -x "$elfpare" ]; then
  cmake -S . -B build -G Ninja >/dev/null && cmake --build build --target elfpare >/dev/null
fi
work=${WORK:-/tmp/elfpare-batch-bench}
rm -rf "$work" && mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/floor" bench/floor.c
cp "${PROGRAM:-/bin/true}" "$work/one" && "$elfpare" "$work/one"
ways=("$elfpare" "$work/floor -w -s $(stat -c %s "$work/one")")
if (($# > 1)); then ways+=("$2"); fi
python3 - "$work" "${FILES:-2000}" "${RUNS:-15}" "${PROGRAM:-/bin/true}" "${ways[@]}" <<'PY'
import os, shutil, statistics, sys, time
work, files, runs, program, ways = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5:]
orig, live = os.path.join(work, "orig"), os.path.join(work, "live")
os.makedirs(orig)
for i in range(files):
    shutil.copy(program, os.path.join(orig, f"{i:05d}"))
times = {w: [] for w in ways}
for _ in range(runs):
    for w in ways:
        shutil.rmtree(live, ignore_errors=True)
        shutil.copytree(orig, live)
        os.sync()
        names = sorted(os.path.join(live, n) for n in os.listdir(live))
        argv = w.split() + names
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os.execv(argv[0], argv)
        _, status, usage = os.wait4(pid, 0)
        times[w].append((time.perf_counter() - start, usage.ru_utime + usage.ru_stime))
floor = times[ways[1]]
for w in ways:
    wall, cpu = [t[0] * 1000 for t in times[w]], [t[1] * 1000 for t in times[w]]
    ratio = (min(wall) / min(t[0] * 1000 for t in floor), statistics.median(wall) /
             statistics.median(t[0] * 1000 for t in floor))
    print(f"{w.split()[0]}: wall best {min(wall):7.2f} ms, median {statistics.median(wall):7.2f} ms; "
          f"CPU best {min(cpu):7.2f} ms, median {statistics.median(cpu):7.2f} ms; / floor: best {ratio[0]:.2f}, "
          f"median {ratio[1]:.2f}")
print(f"batch: {files} copies of {program}, {runs} interleaved runs each, in {work}")
PY
