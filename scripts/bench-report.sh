#!/usr/bin/env bash
# Runs every benchmark once, in one go, and writes docs/benchmarks.md (a
# summary, the machine, the tables, the goals), docs/benchmarks.png (library
# and listener path over the floor against request size) and
# docs/benchmarks-throughput.png from that run. Needs root (loop devices); installs
# what it needs (Debian packages). The raw results stay in the build tree.
#
#   scripts/bench-report.sh [build root]   (default $GPTL_BUILD_ROOT or build)
#
# GPTL_BENCH_MIN_TIME: seconds per benchmark (default 0.5); GPTL_JOBS: build
# jobs (default nproc).
#
# An entry script: it reads from its caller only the argument and the
# GPTL_ variables above, and sets nothing for it. Its functions share dir
# (the benchmarks' build), out (their raw results), min_time and
# load_start (the load average as the benchmarks start), set in main.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

main() {
  local root=${1:-${GPTL_BUILD_ROOT:-build}} b
  prog=bench-report
  stage_begin
  dir=$root/bench-report
  out=$dir/results
  min_time=${GPTL_BENCH_MIN_TIME:-0.5}
  ensure_packages g++ cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
    android-liblog-dev gdisk util-linux mount zlib1g-dev gnuplot-nox python3

  stage build "the benchmarks and what they run"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "${GPTL_JOBS:-$(nproc)}" --target gptl_bench gptl_bench_listener gptl_bench_cross \
    gptl_bench_lookup gpt_listenerd gptl_ufs_emu_preload

  rm -rf "$out"
  mkdir -p "$out"
  load_start=$(cut -d' ' -f1-3 /proc/loadavg)
  machine_facts >"$out/machine"
  for b in gptl_bench gptl_bench_listener gptl_bench_cross gptl_bench_lookup; do
    run_bench "$b"
  done
  echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/machine"

  stage report "docs/benchmarks.md and its two plots"
  mkdir -p docs
  python3 scripts/bench_report.py "$out" docs/benchmarks.md
  gnuplot -e "ratio='$out/ratio.dat'; data='$out/throughput.dat'; output='docs/benchmarks.png'; output2='docs/benchmarks-throughput.png'" \
    scripts/bench_plot.gp
  echo "== load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (at the start: $load_start)"
  echo "== wrote docs/benchmarks.md, docs/benchmarks.png and docs/benchmarks-throughput.png"
}

# The machine the run is on, as "key=value" lines.
machine_facts() {
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "nproc=$(nproc)"
  echo "cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)"
  echo "kernel=$(uname -srm)"
  # What the report says about the machine comes from here, never from its
  # own text.
  echo "hypervisor=$(if grep -qw hypervisor /proc/cpuinfo; then lscpu | sed -n 's/^Hypervisor vendor: *//p' | head -1 | grep . || echo "an unnamed hypervisor"; fi)"
  echo "governor=$(cat /sys/devices/system/cpu/cpu0/cpufreq/scaling_governor 2>/dev/null || true)"
  echo "load_start=$load_start"
  echo "min_time=$min_time"
}

# One benchmark program, its JSON and its text in $out; a benchmark that
# errs or skips fails the report.
run_bench() {  # program
  local b=$1
  stage "$b" "every benchmark of it, ${min_time}s each"
  "$dir/bench/$b" --benchmark_min_time="$min_time" --benchmark_out="$out/$b.json" \
    --benchmark_out_format=json >"$out/$b.txt" 2>&1 || { cat "$out/$b.txt"; die "$b failed"; }
  if grep -E 'ERROR OCCURRED|^skipped:' "$out/$b.txt"; then
    die "$b did not run fully; no report written"
  fi
}

main "$@"
