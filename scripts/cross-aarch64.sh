#!/usr/bin/env bash
# Cross-builds the library, the tools and the test suite for 64-bit Arm
# (-Wall -Wextra -Werror, as every build) and runs the suite under
# qemu-aarch64. Installs what it needs (Debian packages, arm64 multiarch) as
# root. Exits non-zero on the first failure.
#
#   scripts/cross-aarch64.sh [build root]   (default $GPTL_BUILD_ROOT or build)
#
# GPTL_TEST_JOBS limits the tests run at once (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
. scripts/elf-checks.sh

root=${1:-${GPTL_BUILD_ROOT:-build}}
dir=$root/arm64
jobs=$(nproc)
test_jobs=${GPTL_TEST_JOBS:-$jobs}

host_packages=(g++-aarch64-linux-gnu qemu-user cmake make gdisk util-linux)
# libc6 and libstdc++6 of arm64 are what qemu loads at run time (see
# cmake/aarch64-linux-gnu.cmake); the rest is what the build links.
arm64_packages=(libc6 libstdc++6 libgtest-dev libgmock-dev android-liblog-dev zlib1g-dev)



ensure_packages "${host_packages[@]}" "${arm64_packages[@]/%/:arm64}"

echo "== aarch64 cross build"
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGPTL_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs"

lib=$dir/libgpt_listener.so
header=$(aarch64-linux-gnu-readelf -h "$lib")
for want in 'Class: *ELF64' 'Type: *DYN' 'Machine: *AArch64'; do
  if ! grep -Eq "$want" <<<"$header"; then
    echo "$lib is not a 64-bit Arm shared library:" >&2
    echo "$header" >&2
    exit 1
  fi
done

check_load_alignment aarch64-linux-gnu-readelf "$lib"

# A threaded program first: if the emulator cannot run one, every test would
# hang until its timeout.
probe=$dir/qemu_thread_probe
printf '%s\n' '#include <pthread.h>' \
  'static void *run(void *arg) { return arg; }' \
  'int main(void) { pthread_t t; return pthread_create(&t, 0, run, 0) || pthread_join(t, 0); }' |
  aarch64-linux-gnu-gcc -x c -pthread -o "$probe" -
if ! timeout 30 qemu-aarch64 -L / "$probe"; then
  echo "qemu-aarch64 cannot run a threaded aarch64 program (see cmake/aarch64-linux-gnu.cmake)" >&2
  exit 1
fi

# Tests that cannot run under user-mode emulation, with the reason.
excluded=()
reasons=()
exclude() { excluded+=("$1"); reasons+=("$2"); }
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
regex=$(IFS='|'; echo "${excluded[*]}")

echo "== suite under qemu-aarch64 (excluded: ${#excluded[@]})"
for i in "${!excluded[@]}"; do
  echo "   ${excluded[$i]}: ${reasons[$i]}"
done
# --timeout bounds every test that sets no TIMEOUT of its own.
(cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 300 -E "$regex")
