#!/usr/bin/env bash
# Builds elfpare, then pares a copy of a freshly built program (with debug
# information) and shows the size before and after and that it still runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# The program alone, in a folder of its own: the demo needs only CMake, a C++20
# compiler and Ninja (and cc, for the program it pares), and leaves alone a
# build/ that scripts/test.sh configured with the tests.
build=build-demo
cmake -S . -B "$build" -G Ninja -DELFPARE_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include <stdio.h>\nint main(void){puts("hello from a pared program");return 0;}\n' >"$work/hello.c"
cc -g -O2 -o "$work/hello" "$work/hello.c"
before=$(stat -c %s "$work/hello")
"$build/elfpare" "$work/hello"
after=$(stat -c %s "$work/hello")
echo "hello: $before bytes before, $after bytes after ($((before - after)) bytes cut)"
"$work/hello"
cp "$build/elfpare" "$work/elfpare-copy"
before=$(stat -c %s "$work/elfpare-copy")
"$build/elfpare" "$work/elfpare-copy"
echo "elfpare itself: $before bytes before, $(stat -c %s "$work/elfpare-copy") bytes after"
"$work/elfpare-copy" | head -n 2
