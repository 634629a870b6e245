#!/usr/bin/env bash
# The library's sources in Android.bp (the srcs of libgpt_listener) are
# those that CMake builds it from.
# usage: android_bp_sources.sh ANDROID_BP CMAKE_SOURCE...
set -euo pipefail
bp=$1
shift

# A module starts at "<type> {" in the first column and ends at "}" there;
# srcs is a list of quoted paths, on one line or one a line (bpfmt's form).
bp_sources=$(awk '
  /^[a-z_]+ \{/ { name = ""; n = 0; in_srcs = 0 }
  /^    name: "/ { name = $0; sub(/^    name: "/, "", name); sub(/".*/, "", name) }
  /^    srcs: \[/ { in_srcs = 1 }
  in_srcs {
    line = $0
    while (match(line, /"[^"]*"/)) {
      srcs[n++] = substr(line, RSTART + 1, RLENGTH - 2)
      line = substr(line, RSTART + RLENGTH)
    }
    if ($0 ~ /\]/) in_srcs = 0
  }
  /^\}/ && name == "libgpt_listener" { for (i = 0; i < n; i++) print srcs[i]; found = 1 }
  END { if (!found) exit 3 }
' "$bp") || { echo "no module libgpt_listener with srcs in $bp" >&2; exit 1; }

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
