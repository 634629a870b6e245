#!/usr/bin/env bash
# Quick start: on a fresh Debian machine, as root, installs what is needed,
# builds the library and the tools, starts the device simulator with its
# built-in UFS device and runs a scripted session from the secure side.
# Reads TMPDIR (the daemon's log is kept there while the session runs).
set -euo pipefail

usage() {
  cat <<USAGE
usage: bash tools/quickstart.sh [--no-build] [BUILD_DIR]

As root on a fresh Debian machine: installs g++, cmake, make, pkg-config,
android-liblog-dev, zlib1g-dev, gdisk and util-linux with apt-get where
missing, builds the library and the tools into BUILD_DIR (default
build-quickstart, relative to the repository), and runs the scripted session
of gptl_demo on the simulator's built-in UFS device. --no-build runs the
session again on the tools already built there.

Exit status: the session's; 1 also when a UFS transfer of the session fell
back to the block node, since the session is there to show the SCSI path.
USAGE
}

# The session, with the daemon's log kept to count the transfers that fell
# back to the block node: the emulation answered none of those.
run_session() {  # build dir
  local log rc=0 fell
  log=$(mktemp "${TMPDIR:-/tmp}/gptl-quickstart.XXXXXX")
  # stderr through tee, stdout past it; the simulator's status kept.
  set +e
  { "$1/tools/gptl_sim" -- gptl_demo 2>&1 1>&3 3>&- | tee "$log" >&2; } 3>&1
  rc=${PIPESTATUS[0]}
  set -e
  fell=$(grep -c "fallback to try block device" "$log" || true)
  rm -f "$log"
  [ "$rc" -eq 0 ] || exit "$rc"
  if [ "$fell" -gt 0 ]; then
    echo "quickstart: $fell UFS transfer(s) fell back to the block node (the 'fallback' lines above): the session did not run on the SCSI path" >&2
    exit 1
  fi
  echo "== every UFS transfer of the session went through SG_IO on the bsg nodes"
}

main() {
  local build=1
  case ${1:-} in
    -h|--help) usage; exit 0 ;;
    --no-build) build=""; shift ;;
  esac
  case ${1:-} in
    -*) echo "quickstart: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  [ $# -le 1 ] || { echo "quickstart: too many arguments (see --help)" >&2; exit 2; }
  cd "$(dirname "$0")/.."
  local out=${1:-build-quickstart}

  [ "$EUID" -eq 0 ] || { echo "quickstart: run it as root (it installs packages and uses loop devices)" >&2; exit 1; }

  if [ -n "$build" ]; then
    . scripts/packages.sh
    local packages=(g++ cmake make pkg-config android-liblog-dev zlib1g-dev gdisk util-linux)
    ensure_packages "${packages[@]}"
    echo "== building in $out"
    cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGPTL_BUILD_TESTS=OFF -DGPTL_BUILD_BENCH=OFF >/dev/null
    cmake --build "$out" -j "$(nproc)" --target gpt_listenerd gptl_client gptl_sim gptl_ufs_emu_preload >/dev/null
  fi

  echo "== simulator with the built-in UFS device; the library's log lines are the"
  echo "   'ZentraGPT', 'gpt' and 'gpt_ufs_bsg' lines (on stderr)"
  run_session "$out"
}

main "$@"
