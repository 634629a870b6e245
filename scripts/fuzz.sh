#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into <root>/fuzz and
# runs each for a bounded time on a copy of its seed corpus, so that the
# repository stays clean. Exits non-zero when a target finds a crash; the
# reproducer is copied to <root>/fuzz/artifacts.
#   scripts/fuzz.sh [build root]     default: $GPTL_BUILD_ROOT, else build
#   GPTL_FUZZ_TIME=seconds per target (default 30)
#
# An entry script: it reads from its caller only the argument and the
# GPTL_ variables above, and sets nothing for it. Its functions share dir
# (the fuzz build), secs, work (the corpora's temporary copy), set in main,
# and failed[] (the targets that found a crash, fuzz_target).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

main() {
  local root=${1:-${GPTL_BUILD_ROOT:-build}} t
  local targets=(fuzz_dispatch fuzz_partition fuzz_discovery)
  prog=fuzz
  stage_begin
  dir=$root/fuzz
  failed=()
  secs=${GPTL_FUZZ_TIME:-30}
  ensure_packages clang libclang-rt-14-dev cmake make android-liblog-dev

  stage build "the fuzz targets in $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DGPTL_BUILD_FUZZ=ON -DGPTL_BUILD_TESTS=OFF -DGPTL_BUILD_TOOLS=OFF -DGPTL_BUILD_BENCH=OFF \
    -DGPTL_SANITIZE=address,undefined >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  for t in "${targets[@]}"; do
    fuzz_target "$t"
  done
  [ ${#failed[@]} -eq 0 ] || die "crashes found by: ${failed[*]} (reproducers in $dir/artifacts)"
}

# Runs one target for $secs seconds; one that found a crash goes to
# failed[], its reproducer to $dir/artifacts.
fuzz_target() {  # target
  local t=$1 corpus=$work/$1 log=$work/$1.log dict=() rc=0 execs rate
  mkdir -p "$corpus" "$work/art-$t"
  cp fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  stage "$t" "${secs}s"
  [ ! -f "fuzz/$t.dict" ] || dict=(-dict="fuzz/$t.dict")
  "$dir/fuzz/$t" "${dict[@]}" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/art-$t/" "$corpus" >"$log" 2>&1 || rc=$?
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "$t: ${execs:-?} executions, ${rate:-?} exec/s, exit $rc"
  [ "$rc" -ne 0 ] || return 0
  tail -n 60 "$log"
  mkdir -p "$dir/artifacts"
  cp "$work/art-$t"/* "$dir/artifacts/" 2>/dev/null || true
  echo "$t: reproducer(s) in $dir/artifacts: run $dir/fuzz/$t <file>" >&2
  failed+=("$t")
}

main "$@"
