# The report's pictures, called by scripts/bench-report.sh with `ratio`,
# `data`, `output` and `output2`.
# output: library/floor and listener/floor against request size, both media
#   and directions in one panel (`ratio`: blocks of KiB library/floor
#   listener/floor, in the order of `names`), with the goal drawn in.
# output2: throughput against request size for the library, the floor and
#   pread, one panel per medium and direction (`data`: blocks of KiB library
#   floor pread, in MiB/s).
array names[4] = ["eMMC read", "eMMC write", "UFS read", "UFS write"]
array colors[4] = ["#1f77b4", "#2ca02c", "#d62728", "#9467bd"]

set terminal pngcairo size 1400,800 font "DejaVu Sans,12"
set output output
set title "Cost over the floor per request (medians of one run): library solid, listener path dashed" noenhanced
set logscale x 2
set grid xtics ytics
set key outside right top
set xlabel "request size (KiB)"
set ylabel "time / floor time"
set format y "%.2f"
set yrange [0.98:*]
set offsets graph 0.03, graph 0.03, 0, 0
set arrow from graph 0, first 1.05 to graph 1, first 1.05 nohead dt 3 lw 2 lc rgb "#555555"
set label "goal 1.05" at graph 0.01, first 1.05 offset 0,0.6 textcolor rgb "#555555"
plot for [i=1:4] ratio index (i-1) using 1:2 with linespoints lw 2 pt 7 lc rgb colors[i] \
       title names[i]." library", \
     for [i=1:4] ratio index (i-1) using 1:3 with linespoints lw 2 pt 6 dt 2 lc rgb colors[i] \
       title names[i]." listener"
unset arrow
unset label
unset yrange
set offsets 0, 0, 0, 0

array titles[4] = ["eMMC read (512-byte sectors)", "eMMC write", "UFS read (4096-byte sectors)", "UFS write"]
set terminal pngcairo size 1400,1000 font "DejaVu Sans,12"
set output output2
set multiplot layout 2,2 title "gpt\\_read/gpt\\_write against the floor and pread on a kept-open descriptor (medians of one run)"
set logscale xy
set grid xtics ytics mytics
set key top left inside
set ylabel "throughput (MiB/s)"
set format y "%g"
do for [i=1:4] {
  set title titles[i] noenhanced
  plot data index (i-1) using 1:2 with linespoints lw 2 pt 7 title "library", \
       '' index (i-1) using 1:3 with linespoints lw 2 pt 5 dt 2 title "floor", \
       '' index (i-1) using 1:4 with linespoints lw 2 pt 9 title "pread, kept open"
}
unset multiplot
