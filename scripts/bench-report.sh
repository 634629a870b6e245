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
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

root=${1:-${GPTL_BUILD_ROOT:-build}}
dir=$root/bench-report
out=$dir/results
min_time=${GPTL_BENCH_MIN_TIME:-0.5}

ensure_packages g++ cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
  android-liblog-dev gdisk util-linux mount zlib1g-dev gnuplot-nox python3

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "${GPTL_JOBS:-$(nproc)}" --target gptl_bench gptl_bench_listener gptl_bench_cross \
  gptl_bench_lookup gpt_listenerd gptl_ufs_emu_preload

rm -rf "$out"
mkdir -p "$out"
{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "nproc=$(nproc)"
  echo "cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)"
  echo "kernel=$(uname -srm)"
  # What the report says about the machine comes from here, never from its
  # own text.
  echo "hypervisor=$(if grep -qw hypervisor /proc/cpuinfo; then lscpu | sed -n 's/^Hypervisor vendor: *//p' | head -1 | grep . || echo "an unnamed hypervisor"; fi)"
  echo "governor=$(cat /sys/devices/system/cpu/cpu0/cpufreq/scaling_governor 2>/dev/null || true)"
  echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "min_time=$min_time"
} >"$out/machine"

for b in gptl_bench gptl_bench_listener gptl_bench_cross gptl_bench_lookup; do
  echo "== $b"
  "$dir/bench/$b" --benchmark_min_time="$min_time" --benchmark_out="$out/$b.json" \
    --benchmark_out_format=json >"$out/$b.txt" 2>&1 || { cat "$out/$b.txt"; exit 1; }
  if grep -E 'ERROR OCCURRED|^skipped:' "$out/$b.txt"; then
    echo "$b did not run fully; no report written" >&2
    exit 1
  fi
done
echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/machine"

mkdir -p docs
python3 scripts/bench_report.py "$out" docs/benchmarks.md
gnuplot -e "ratio='$out/ratio.dat'; data='$out/throughput.dat'; output='docs/benchmarks.png'; output2='docs/benchmarks-throughput.png'" \
  scripts/bench_plot.gp
echo "== load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (at the start: $(sed -n 's/^load_start=//p' "$out/machine"))"
echo "== wrote docs/benchmarks.md, docs/benchmarks.png and docs/benchmarks-throughput.png"
