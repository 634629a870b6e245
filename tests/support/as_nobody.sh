#!/bin/sh
# Runs PROGRAM as nobody (uid and gid 65534, no groups) from a copy in a
# fresh directory of its own under /tmp, with copies of FILEs beside it, so
# that the run does not depend on nobody reaching the build tree (a checkout
# in a 0700 folder, as root's home is). The program finds the copies' folder
# in GPTL_TEST_FILES, and in front of LD_LIBRARY_PATH, so that libraries
# copied beside it are loaded instead of those its RUNPATH names in the
# build tree. Not root: says so and exits 0 (ctest counts it skipped).
# Reads LD_LIBRARY_PATH; sets GPTL_TEST_FILES and LD_LIBRARY_PATH for PROGRAM.
# usage: as_nobody.sh PROGRAM [FILE...] [-- ARGS...]
set -eu
if [ "$(id -u)" != 0 ]; then echo 'needs root to drop privileges'; exit 0; fi
prog=$1; shift
dir=$(mktemp -d /tmp/gptl-nobody.XXXXXX)
trap 'rm -rf "$dir"' EXIT
trap 'exit 130' INT TERM
cp "$prog" "$dir/"
while [ $# -gt 0 ] && [ "$1" != -- ]; do cp "$1" "$dir/"; shift; done
[ $# -gt 0 ] && shift
chmod 755 "$dir"
rc=0
GPTL_TEST_FILES=$dir LD_LIBRARY_PATH=$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
  setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$dir/$(basename "$prog")" "$@" || rc=$?
exit "$rc"
