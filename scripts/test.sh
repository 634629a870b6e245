#!/usr/bin/env bash
# The whole test suite, as CI runs it: installs the build and test
# dependencies (Debian packages, as root); checks that bpfmt leaves
# Android.bp as it is, that shellcheck finds nothing in the tracked shell
# scripts and that clang-format-19 leaves every tracked C and C++ file as
# it is; compiles the policy kit with the platform's SELinux policy and the
# library and daemon against Android's C library; builds and runs the suite
# plain, under AddressSanitizer with UndefinedBehaviorSanitizer, and the
# concurrency tests under ThreadSanitizer; runs clang-tidy and clang's
# thread-safety analysis on the library; cross-builds for aarch64 and runs
# the suite under qemu-aarch64 and, in arm64 virtual machines, against real
# kernels' virtio-scsi, UFS and MMC stacks (the device tier) and through
# power cuts; and runs the fuzz targets for a bounded time. One line per
# stage, a summary of their times at the end. Exits non-zero on the first
# failure.
#
#   scripts/test.sh   (build root: $GPTL_BUILD_ROOT, default build)
#
# An entry script: it reads GPTL_BUILD_ROOT (the steps it runs read their
# own GPTL_ variables) and sets nothing for its caller. Its functions share
# jobs and out (the build root), set in main.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

main() {
  local packages=(
    g++ cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
    android-liblog-dev gdisk util-linux mount diffutils zlib1g-dev clang-tidy blueprint-tools
    shellcheck clang-format-19 clang-19
  )
  prog="test"
  stage_begin
  jobs=$(nproc)
  out=${GPTL_BUILD_ROOT:-build}
  stage packages "the build and test dependencies"
  ensure_packages "${packages[@]}"
  check_formats
  platform_checks
  host_suites
  stage aarch64 "cross build, suite under qemu-aarch64"
  bash scripts/cross-aarch64.sh "$out"
  stage device "the device tier: arm64 guests on virtio-scsi, UFS and MMC"
  bash scripts/device-vm.sh "$out"
  stage power-cut "no answered write lost, every planted fault caught (GPTL_POWERCUT_LONG=1 for the long run)"
  GPTL_POWERCUT_FAULTS=1 bash scripts/power-cut.sh "$out"
  stage fuzz "the libFuzzer targets, for a bounded time"
  bash scripts/fuzz.sh "$out"
  stage end
  echo "== test: summary: ${summary[*]}; total ${SECONDS}s"
  echo "== all suites passed"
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

# What the tools check without building anything: Android.bp, the shell
# scripts, the C and C++ files.
check_formats() {
  local unformatted scripts cxx
  stage bpfmt "parses Android.bp and leaves it unchanged"
  unformatted=$(bpfmt -l Android.bp)
  [ -z "$unformatted" ] || { bpfmt -d Android.bp >&2; die "bpfmt would reformat Android.bp (above)"; }

  stage shellcheck "every tracked shell script"
  mapfile -t scripts < <(shell_scripts)
  [ ${#scripts[@]} -gt 0 ] || die "git ls-files found no shell scripts"
  shellcheck "${scripts[@]}"

  stage clang-format "(version 19) every tracked C and C++ file as .clang-format has it"
  mapfile -t cxx < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h')
  [ ${#cxx[@]} -gt 0 ] || die "git ls-files found no C or C++ files"
  clang-format-19 --dry-run -Werror "${cxx[@]}"
}

# Against the platform itself: the policy kit with the platform's SELinux
# policy, the library and the daemon with Android's C library. Each reads
# its folder from its setting and says when it skips.
platform_checks() {
  stage sepolicy "the policy kit with the platform's policy (GPTL_PLATFORM_SEPOLICY)"
  bash scripts/sepolicy-check.sh "$out"
  stage bionic "the library and the daemon against Android's C library (GPTL_PLATFORM_BIONIC)"
  bash scripts/bionic-check.sh "$out"
}

configure_build() {  # build folder, [--target TARGET], cmake options...
  local dir=$1 target=()
  shift
  if [ "${1:-}" = --target ]; then
    target=(--target "$2")
    shift 2
  fi
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" "${target[@]}"
}

run_ctest() {  # build folder, ctest options...
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}

# The files of the library's objects, as CMake compiles them ("sources"),
# or the filter of its headers ("header-filter").
target_sources() {  # sources or header-filter
  cmake -DCOMMANDS="$out/plain/compile_commands.json" -DTARGET=gpt_listener_objects \
    -DROOT="$PWD" -DWHAT="$1" -P scripts/target_sources.cmake
}

# The suites on the host: plain, the soak, the sanitizers, clang-tidy.
host_suites() {
  local sources
  stage plain "build and suite"
  configure_build "$out/plain"
  run_ctest "$out/plain" -LE soak

  stage soak "the fault soak (requests per medium: GPTL_SOAK_REQUESTS, default 5000; 100000 for the full run)"
  run_ctest "$out/plain" -L soak -V

  stage asan "AddressSanitizer + UndefinedBehaviorSanitizer"
  configure_build "$out/asan" -DGPTL_SANITIZE=address,undefined -DGPTL_BUILD_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest "$out/asan"

  stage tsan "ThreadSanitizer (concurrency tests)"
  configure_build "$out/tsan" --target gptl_label_concurrency -DGPTL_SANITIZE=thread -DGPTL_BUILD_BENCH=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest "$out/tsan" -L concurrency

  stage clang-tidy "the library's sources and headers, as CMake compiles them"
  mapfile -t sources < <(target_sources sources)
  clang-tidy -p "$out/plain" --quiet --header-filter="$(target_sources header-filter)" "${sources[@]}"

  stage thread-safety "the library under clang-19 -Wthread-safety -Werror"
  configure_build "$out/tsa" --target gpt_listener_objects -DCMAKE_CXX_COMPILER=clang++-19 \
    -DGPTL_THREAD_SAFETY=ON -DGPTL_BUILD_TESTS=OFF -DGPTL_BUILD_TOOLS=OFF -DGPTL_BUILD_BENCH=OFF
}

main "$@"
