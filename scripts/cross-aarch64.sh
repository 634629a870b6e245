#!/usr/bin/env bash
# Cross-builds the library, the tools and the test suite for 64-bit Arm
# (-Wall -Wextra -Werror, as every build) and runs the suite under
# qemu-aarch64. Installs what it needs (Debian packages, arm64 multiarch) as
# root. Exits non-zero on the first failure.
#
#   scripts/cross-aarch64.sh [build root]   (default $GPTL_BUILD_ROOT or build)
#
# GPTL_TEST_JOBS limits the tests run at once (default: one per core).
#
# An entry script: it reads from its caller only the argument and the
# GPTL_ variables above, and sets nothing for it. Its functions share dir
# (the cross build), lib (its shared library), probe (a threaded test
# program) and excluded[], reasons[] (the tests left out, and why), set in
# main or by the function named.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

main() {
  local root=${1:-${GPTL_BUILD_ROOT:-build}} host_packages arm64_packages
  prog=cross-aarch64
  stage_prefix=aarch64
  stage_begin
  dir=$root/arm64
  host_packages=(g++-aarch64-linux-gnu qemu-user cmake make gdisk util-linux)
  # libc6 and libstdc++6 of arm64 are what qemu loads at run time (see
  # cmake/aarch64-linux-gnu.cmake); the rest is what the build links.
  arm64_packages=(libc6 libstdc++6 libgtest-dev libgmock-dev android-liblog-dev zlib1g-dev)
  ensure_packages "${host_packages[@]}" "${arm64_packages[@]/%/:arm64}"

  stage build "the cross build"
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGPTL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)"
  lib=$dir/libgpt_listener.so
  check_elf
  check_segments
  probe_threads
  exclusions
  run_suite "${GPTL_TEST_JOBS:-$(nproc)}"
}

check_elf() {
  local header want
  header=$(aarch64-linux-gnu-readelf -h "$lib")
  for want in 'Class: *ELF64' 'Type: *DYN' 'Machine: *AArch64'; do
    if ! grep -Eq "$want" <<<"$header"; then
      echo "$header" >&2
      die "$lib is not a 64-bit Arm shared library (its header above)"
    fi
  done
}

# Android 15 and later also run on kernels with 16 KiB pages, where the
# loader maps each LOAD segment at a multiple of the page size: every
# segment must be aligned to at least 16 KiB, its offset and address
# congruent modulo that alignment.
check_segments() {
  local segments off vaddr align
  segments=$(aarch64-linux-gnu-readelf -lW "$lib" | awk '$1 == "LOAD" { print $2, $3, $NF }')
  [ -n "$segments" ] || die "$lib has no LOAD segments"
  while read -r off vaddr align; do
    if ((align < 16384 || (off - vaddr) % align != 0)); then
      aarch64-linux-gnu-readelf -lW "$lib" >&2
      die "$lib: LOAD segment at offset $off, address $vaddr is aligned to $align, not to 16 KiB or more (above)"
    fi
  done <<<"$segments"
  echo "   $lib: $(wc -l <<<"$segments") LOAD segments, aligned to $(awk '{ print $3 }' <<<"$segments" | sort -u | paste -sd,)"
}

# A threaded program first: if the emulator cannot run one, every test would
# hang until its timeout.
probe_threads() {
  probe=$dir/qemu_thread_probe
  printf '%s\n' '#include <pthread.h>' \
    'static void *run(void *arg) { return arg; }' \
    'int main(void) { pthread_t t; return pthread_create(&t, 0, run, 0) || pthread_join(t, 0); }' |
    aarch64-linux-gnu-gcc -x c -pthread -o "$probe" -
  timeout 30 qemu-aarch64 -L / "$probe" ||
    die "qemu-aarch64 cannot run a threaded aarch64 program (see cmake/aarch64-linux-gnu.cmake)"
}

exclude() {  # ctest regex, why
  excluded+=("$1")
  reasons+=("$2")
}

# Tests that cannot run under user-mode emulation, with the reason.
exclusions() {
  local why
  excluded=() reasons=()
  exclude '^EmuTest\.OtherIoctlsReachTheKernel$' \
    "qemu answers an ioctl it does not translate (SG_IO on /dev/null) with ENOSYS, not the kernel's ENOTTY"
  why="qemu runs a thread of its own, so unshare(CLONE_NEWUSER) fails (EINVAL) and the sandbox cases would skip; the native suite runs it"
  exclude '^gptl_infra_unprivileged$' "$why"
  exclude '^gptl_emu_unprivileged$' "$why"
  exclude '^gptl_ufs_bsg_unprivileged$' "$why"
  # These start an aarch64 executable from the host shell;
  # that works only when binfmt_misc hands such files to qemu.
  if ! timeout 30 "$probe" 2>/dev/null; then
    why="starts an aarch64 executable from a host program; binfmt_misc does not run it here"
    exclude '^EmuTest\.PreloadEmulatesInAnotherProcess$' "$why"
    exclude '^tools_e2e$' "$why"
    exclude '^tools_user_paths$' "$why"
    exclude '^Devices/SoakTest\.' "$why"
  fi
}

run_suite() {  # tests at once
  local regex i
  regex=$(IFS='|'; echo "${excluded[*]}")
  stage suite "under qemu-aarch64 (excluded: ${#excluded[@]})"
  for i in "${!excluded[@]}"; do
    echo "   ${excluded[$i]}: ${reasons[$i]}"
  done
  # --timeout bounds every test that sets no TIMEOUT of its own.
  (cd "$dir" && ctest --output-on-failure -j "$1" --timeout 300 -E "$regex")
}

main "$@"
