# Time against the length of a written zero tail for elfpare, dd reading the
# same bytes from the page cache, truncate(1) and the open-resize-close floor,
# from the zerotail.dat that bench.py writes. Called by run.sh with datafile
# and output set.
set terminal pngcairo size 900,560 font ",11"
set output output
set title "A zero tail at the end of the last segment: median wall time against its length"
set xlabel "trailing zero bytes (log scale)"
set ylabel "median wall time (ms, log scale)"
set logscale xy
set format x "10^{%T}"
set key top left
set grid
plot datafile using 1:2 with linespoints lw 2 title "elfpare", \
     ''       using 1:3 with linespoints lw 2 dt 2 title "dd bs=1M over the tail (reading only)", \
     ''       using 1:4 with linespoints title "truncate -s (shortening only)", \
     ''       using 1:5 with linespoints title "open, resize, close (bench/floor.c)"
