# Throughput against request size for the library, the floor and pread, one
# panel per medium and direction. Called by scripts/bench-report.sh with
# `data` (blocks of: KiB library floor pread, in MiB/s, one block per panel,
# in the order of `titles`) and `output`.
array titles[4] = ["eMMC read (512-byte sectors)", "eMMC write", "UFS read (4096-byte sectors)", "UFS write"]
set terminal pngcairo size 1400,1000 font "DejaVu Sans,12"
set output output
set multiplot layout 2,2 title "gpt\\_read/gpt\\_write against the floor and pread on a kept-open descriptor (medians of one run)"
set logscale xy
set grid xtics ytics mytics
set key top left
set xlabel "request size (KiB)"
set ylabel "throughput (MiB/s)"
set format y "%g"
do for [i=1:4] {
  set title titles[i] noenhanced
  plot data index (i-1) using 1:2 with linespoints lw 2 pt 7 title "library", \
       '' index (i-1) using 1:3 with linespoints lw 2 pt 5 dt 2 title "floor", \
       '' index (i-1) using 1:4 with linespoints lw 2 pt 9 title "pread, kept open"
}
unset multiplot
