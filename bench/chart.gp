# Time against file size for elfpare, truncate(1) and the peers, from the
# growth.dat that bench.py writes. Called by chart.sh with datafile and output set.
set terminal pngcairo size 900,560 font ",11"
set output output
set title "Paring one file in place: median wall time against file size"
set xlabel "file size (bytes, log scale)"
set ylabel "median wall time (ms, log scale)"
set logscale xy
set format x "10^{%T}"
set key top left
set grid
plot datafile using 1:2 with linespoints lw 2 title "elfpare", \
     ''       using 1:3 with linespoints lw 2 dt 2 title "truncate(1)", \
     ''       using 1:4 with linespoints title "llvm-objcopy --strip-all --strip-sections", \
     ''       using 1:5 with linespoints title "strip --strip-all", \
     ''       using 1:6 with linespoints title "eu-strip"
