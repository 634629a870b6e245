#!/usr/bin/env bash
# Quick start: on a fresh Debian machine, as root, installs what is needed,
# builds the library and the tools, starts the device simulator with its
# built-in UFS device and runs a scripted session from the secure side.
# usage: bash tools/quickstart.sh [build directory, default build-quickstart]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
out=${1:-build-quickstart}

[ "$(id -u)" -eq 0 ] || { echo "quickstart: run it as root (it installs packages and uses loop devices)" >&2; exit 1; }

packages=(g++ cmake make pkg-config android-liblog-dev zlib1g-dev gdisk util-linux)
ensure_packages "${packages[@]}"

echo "== building in $out"
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGPTL_BUILD_TESTS=OFF -DGPTL_BUILD_BENCH=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target gpt_listenerd gptl_client gptl_ufs_emu_preload >/dev/null

echo "== simulator with the built-in UFS device; the library's log lines are the"
echo "   'ZentraGPT', 'gpt' and 'gpt_ufs_bsg' lines (on stderr)"
exec "$out/tools/gptl_sim" -- gptl_demo
