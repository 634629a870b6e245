#!/usr/bin/env bash
# The whole test suite, as CI runs it: installs the build and test
# dependencies (Debian packages, as root), checks that bpfmt leaves
# Android.bp as it is and that shellcheck finds nothing in the tracked shell
# scripts, then builds and runs the suite plain, under AddressSanitizer with UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer, clang-tidy on the library, and a
# cross build for aarch64 whose suite runs under qemu-aarch64 and, in an
# arm64 virtual machines, against real kernels' virtio-scsi, UFS and MMC
# stacks (the device tier) and through power cuts, and the fuzz targets for
# a bounded time.
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

packages=(
  g++ cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  android-liblog-dev gdisk util-linux mount diffutils zlib1g-dev clang-tidy blueprint-tools
  shellcheck clang-format-19
)


jobs=$(nproc)
out=${GPTL_BUILD_ROOT:-build}

configure_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Every tracked shell script: the *.sh files and those whose first line
# starts a shell.
shell_scripts() {
  local f first
  while IFS= read -r -d '' f; do
    [ -f "$f" ] || continue
    first=""
    [[ $f == *.sh ]] || read -r first <"$f" || true
    if [[ $f == *.sh || $first =~ ^#!.*[/\ ](ba)?sh( |$) ]]; then printf '%s\n' "$f"; fi
  done < <(git ls-files -z)
}

run_ctest() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}

ensure_packages "${packages[@]}"

echo "== Android.bp: bpfmt parses it and leaves it unchanged"
unformatted=$(bpfmt -l Android.bp)
[ -z "$unformatted" ] || { echo "bpfmt would reformat Android.bp:" >&2; bpfmt -d Android.bp >&2; exit 1; }

echo "== shellcheck: every tracked shell script"
mapfile -t scripts < <(shell_scripts)
[ ${#scripts[@]} -gt 0 ] || { echo "git ls-files found no shell scripts" >&2; exit 1; }
shellcheck "${scripts[@]}"

echo "== clang-format-19: every tracked C and C++ file as .clang-format has it"
mapfile -t cxx < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h')
[ ${#cxx[@]} -gt 0 ] || { echo "git ls-files found no C or C++ files" >&2; exit 1; }
clang-format-19 --dry-run -Werror "${cxx[@]}"

echo "== plain build and suite"
configure_build "$out/plain"
run_ctest "$out/plain" -LE soak

echo "== fault soak (requests per medium: GPTL_SOAK_REQUESTS, default 5000; 100000 for the full run)"
run_ctest "$out/plain" -L soak -V

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_build "$out/asan" -DGPTL_SANITIZE=address,undefined -DGPTL_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest "$out/asan"

echo "== ThreadSanitizer (concurrency tests)"
configure_build "$out/tsan" -DGPTL_SANITIZE=thread -DGPTL_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest "$out/tsan" -L concurrency

echo "== clang-tidy (the library's sources and headers, as CMake compiles them)"
target_sources() {
  cmake -DCOMMANDS="$out/plain/compile_commands.json" -DTARGET=gpt_listener_objects \
    -DROOT="$PWD" -DWHAT="$1" -P scripts/target_sources.cmake
}
mapfile -t sources < <(target_sources sources)
clang-tidy -p "$out/plain" --quiet --header-filter="$(target_sources header-filter)" "${sources[@]}"

echo "== aarch64: cross build, suite under qemu-aarch64"
bash scripts/cross-aarch64.sh "$out"
bash scripts/device-vm.sh "$out"
echo "== power cuts: no answered write lost (GPTL_POWERCUT_LONG=1 for the long run)"
bash scripts/power-cut.sh "$out"

echo "== fuzz targets (libFuzzer, bounded time)"
bash scripts/fuzz.sh "$out"

echo "== all suites passed"
