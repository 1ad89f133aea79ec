#!/usr/bin/env bash
# Gathers the per-target size tables into one file and prints it.
#   sizes.sh WORKDIR OUTFILE TARGET...
set -euo pipefail
work=$1 out=$2; shift 2
{
  printf '%-8s %-16s %9s %9s %6s\n' target program before after saved
  for t in "$@"; do
    if [ -s "$work/$t/sizes.txt" ]; then cat "$work/$t/sizes.txt"; else echo "$t: no results (skipped or not run)"; fi
  done
} >"$out"
cat "$out"
echo "(written to $out)"
grep -q '%$' "$out" || { echo "skipped: no target produced sizes"; exit 77; }
