#!/bin/sh
# In the device tier's guest: the aarch64 tests that scripts/cross-aarch64.sh
# excludes under qemu-user, on the real kernel. The emulator's cases that
# need the kernel's own answer to an ioctl or start an arm64 program, and
# the suites once more without privileges (user namespaces), as ctest's
# *_unprivileged tests run them; then, as root, the suites named after it
# (the manifest's "suite" lines, which tests/device/guest_init.sh passes).
# Runs top to bottom, once, as a test script may (CONTRIBUTING.md, Shell).
#
#   guest_suite.sh TESTS_DIR [SUITE...]
set -e
t=$1
shift
# ---- the emulator's cases that need the real kernel
"$t/emu/gptl_emu_tests" \
  --gtest_filter='EmuTest.OtherIoctlsReachTheKernel:EmuTest.PreloadEmulatesInAnotherProcess'
# ---- the suites without privileges
for b in infra/gptl_infra_tests emu/gptl_emu_tests ufs_bsg/gptl_ufs_bsg_tests; do
  echo "== $b as nobody"
  su -s /bin/sh nobody -c "$t/$b" >/tmp/unprivileged.log 2>&1 || { cat /tmp/unprivileged.log; exit 1; }
  cat /tmp/unprivileged.log
  # The namespace must have worked here, unlike under qemu-user.
  if grep -q "no private mount namespace" /tmp/unprivileged.log; then
    echo "$b: no user namespace as nobody"
    exit 1
  fi
done
# ---- the machine's own suites, as root
for b in "$@"; do
  echo "== $b"
  "$t/$b"
done
