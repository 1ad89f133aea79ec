#!/usr/bin/env bash
# Draws the time-against-size chart from the benchmark's own growth.dat.
#   bash bench/chart.sh [growth.dat] [out.png]
set -euo pipefail
cd "$(dirname "$0")/.."
data=${1:-bench/results/growth.dat}
out=${2:-docs/perf-time-vs-size.png}
mkdir -p "$(dirname "$out")"
gnuplot -e "datafile='$data'; output='$out'" bench/chart.gp
echo "chart: $out"
