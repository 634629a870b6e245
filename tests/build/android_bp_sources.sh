#!/usr/bin/env bash
# The library's sources in Android.bp (the srcs of libgpt_listener) are
# those that CMake builds it from.
# usage: android_bp_sources.sh ANDROID_BP CMAKE_SOURCE...
set -euo pipefail
. "$(dirname "$0")/../../scripts/android-bp.sh"
bp=$1
shift

bp_sources=$(bp_values "$bp" libgpt_listener srcs)
[ -n "$bp_sources" ] || { echo "no module libgpt_listener with srcs in $bp" >&2; exit 1; }

cmake_sources=$(printf '%s\n' "$@")
if [ -z "$bp_sources" ] || [ -z "$cmake_sources" ]; then
  echo "empty source list (Android.bp: '$bp_sources', CMake: '$cmake_sources')" >&2
  exit 1
fi
if ! diff <(sort <<<"$bp_sources") <(sort <<<"$cmake_sources") >/dev/null; then
  echo "the library's sources differ between Android.bp (<) and CMake (>):" >&2
  diff <(sort <<<"$bp_sources") <(sort <<<"$cmake_sources") >&2 || true
  exit 1
fi
echo "Android.bp and CMake build libgpt_listener from the same $(wc -l <<<"$bp_sources") sources"
