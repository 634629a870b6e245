# shellcheck shell=bash
# Sourced by the tools' end-to-end scripts: root and tool checks, a work
# directory of the script's own (its TMPDIR and socket directory), failure
# counting, and a final check that no loop device on its files is left.
# Sets tools, preload, here, work, id, sim and failures; make_image builds
# a small GPT image.
# usage (in the script): . e2e_lib.sh TOOLS_DIR PRELOAD_LIBRARY
set -uo pipefail

tools=$(cd "$1" && pwd)
preload=$2
# shellcheck disable=SC2034  # here and sim are for the sourcing script
here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (loop devices, mount namespaces)"
for t in sgdisk losetup unshare; do command -v "$t" >/dev/null || skip "$t not installed"; done
# A cross build's tools on a host that cannot run them.
"$tools/gptl_sim" --help >/dev/null 2>&1 || skip "$tools/gptl_sim does not run on this machine"

work=$(mktemp -d "${TMPDIR:-/tmp}/gptl-e2e.XXXXXX")
export TMPDIR=$work/tmp TROVIX_SOCKET_DIR=$work/sock
mkdir -p "$TMPDIR" "$TROVIX_SOCKET_DIR"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
show() { echo "---- $1"; sed 's/^/  | /' "$1"; }
finish() {
  local leftovers
  leftovers=$(losetup -a | grep -F "$work" || true)
  [ -z "$leftovers" ] || { echo "FAIL: loop devices left attached: $leftovers"; losetup -a | grep -F "$work" | cut -d: -f1 | xargs -r -n1 losetup -d; failures=$((failures + 1)); }
  rm -rf "$work"
  if [ "$failures" -eq 0 ]; then echo "PASS"; exit 0; fi
  echo "$failures failure(s)"; exit 1
}
trap finish EXIT
# One id per run: a developer's own simulator on the default id is left alone.
id=$((40000 + $$ % 20000))
# shellcheck disable=SC2034  # the sourcing test scripts run it
sim=("$tools/gptl_sim" --listener-id "$id" --preload "$preload")

# An image of 8 MiB with a 4 MiB misc partition from 1 MiB on, made by sgdisk
# on a loop device of the given block size.
make_image() {  # path sector-size
  local dev
  truncate -s 8M "$1"
  dev=$(losetup --find --show -b "$2" "$1") || { fail "losetup -b $2 $1"; return; }
  sgdisk -o -n 1:1M:+4M -t 1:a004 -c 1:misc "$dev" >/dev/null 2>&1 || fail "sgdisk on $dev"
  losetup -d "$dev"
}

# Nothing of a simulator run may survive it.
check_clean() {
  local what=$1
  [ -z "$(ls -A "$TMPDIR")" ] || fail "$what: files left in TMPDIR: $(ls -A "$TMPDIR")"
  ! losetup -a | grep -qF "$work" || fail "$what: loop device still attached: $(losetup -a | grep -F "$work")"
  ! grep -q gptl-sim /proc/self/mounts || fail "$what: a simulator mount is visible"
  [ -z "$(ls -A "$TROVIX_SOCKET_DIR")" ] || fail "$what: left in the socket directory: $(ls -A "$TROVIX_SOCKET_DIR")"
}
