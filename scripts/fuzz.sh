#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into <root>/fuzz and
# runs each for a bounded time on a copy of its seed corpus, so that the
# repository stays clean. Exits non-zero when a target finds a crash; the
# reproducer is copied to <root>/fuzz/artifacts.
#   scripts/fuzz.sh [build root]     default: $GPTL_BUILD_ROOT, else build
#   GPTL_FUZZ_TIME=seconds per target (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

root=${1:-${GPTL_BUILD_ROOT:-build}}
dir=$root/fuzz
secs=${GPTL_FUZZ_TIME:-30}
targets=(fuzz_dispatch fuzz_partition fuzz_discovery)
packages=(clang libclang-rt-14-dev cmake make android-liblog-dev)


ensure_packages "${packages[@]}"

echo "== fuzz build in $dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DGPTL_BUILD_FUZZ=ON -DGPTL_BUILD_TESTS=OFF -DGPTL_BUILD_TOOLS=OFF -DGPTL_BUILD_BENCH=OFF \
  -DGPTL_SANITIZE=address,undefined >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for t in "${targets[@]}"; do
  corpus=$work/$t
  mkdir -p "$corpus" "$work/art-$t"
  cp fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  log=$work/$t.log
  echo "== $t: ${secs}s"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  rc=0
  "$dir/fuzz/$t" "${dict[@]}" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/art-$t/" "$corpus" >"$log" 2>&1 || rc=$?
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "$t: ${execs:-?} executions, ${rate:-?} exec/s, exit $rc"
  if [ "$rc" -ne 0 ]; then
    status=1
    tail -n 60 "$log"
    mkdir -p "$dir/artifacts"
    cp "$work/art-$t"/* "$dir/artifacts/" 2>/dev/null || true
    echo "$t: reproducer(s) in $dir/artifacts: run $dir/fuzz/$t <file>" >&2
  fi
done
exit $status
