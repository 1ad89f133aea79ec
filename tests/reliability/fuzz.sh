#!/usr/bin/env bash
# Builds the libFuzzer target over the program's sources and fuzzes for the
# given number of seconds, starting from the seed corpus.
#   bash tests/reliability/fuzz.sh 1800            # a long run
#   bash tests/reliability/fuzz.sh 60 build/fuzz   # what the test suite runs
# New inputs go to WORKDIR/corpus (the seeds in the repository stay as they
# are); a crashing input is saved as WORKDIR/crash-* and fails the run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-60}"
work="${2:-$root/build/fuzz}"
mkdir -p "$work/corpus"

bin="$work/fuzz_pipeline"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root/src")
# Rebuild only when a source changed.
if [ ! -x "$bin" ] || [ -n "$(find "$root/src" "$here/fuzz_pipeline.cpp" -newer "$bin" -name '*.[ch]*' -print -quit)" ]; then
  objs=()
  for src in "$root"/src/*.cpp; do
    [ "$(basename "$src")" = tree.cpp ] && continue # the other program's main
    obj="$work/$(basename "$src" .cpp).o"
    clang++ "${flags[@]}" -Dmain=elfpare_main -DELFPARE_VERSION='"fuzz"' -c "$src" -o "$obj"
    objs+=("$obj")
  done
  clang++ "${flags[@]}" "$here/fuzz_pipeline.cpp" "${objs[@]}" -o "$bin"
fi

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$here/corpus"
