#!/usr/bin/env bash
# Quick start: on a fresh Debian machine, as root, installs what is needed,
# builds the library and the tools, starts the device simulator with its
# built-in UFS device and runs a scripted session from the secure side.
set -euo pipefail

usage() {
  cat <<USAGE
usage: bash tools/quickstart.sh [BUILD_DIR]

As root on a fresh Debian machine: installs g++, cmake, make, pkg-config,
android-liblog-dev, zlib1g-dev, gdisk and util-linux with apt-get where
missing, builds the library and the tools into BUILD_DIR (default
build-quickstart, relative to the repository), and runs the scripted session
of gptl_demo on the simulator's built-in UFS device.
USAGE
}

main() {
  case ${1:-} in
    -h|--help) usage; exit 0 ;;
    -*) echo "quickstart: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  [ $# -le 1 ] || { echo "quickstart: too many arguments (see --help)" >&2; exit 2; }
  cd "$(dirname "$0")/.."
  . scripts/packages.sh
  local out=${1:-build-quickstart}

  [ "$EUID" -eq 0 ] || { echo "quickstart: run it as root (it installs packages and uses loop devices)" >&2; exit 1; }

  local packages=(g++ cmake make pkg-config android-liblog-dev zlib1g-dev gdisk util-linux)
  ensure_packages "${packages[@]}"

  echo "== building in $out"
  cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGPTL_BUILD_TESTS=OFF -DGPTL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$out" -j "$(nproc)" --target gpt_listenerd gptl_client gptl_ufs_emu_preload >/dev/null

  echo "== simulator with the built-in UFS device; the library's log lines are the"
  echo "   'ZentraGPT', 'gpt' and 'gpt_ufs_bsg' lines (on stderr)"
  exec "$out/tools/gptl_sim" -- gptl_demo
}

main "$@"
