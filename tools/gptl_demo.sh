#!/usr/bin/env bash
# A short session from the secure side, for a running listener (run it under
# gptl_sim): the partition map, a lookup, a read, a write of one sector and
# the read-back, then the sector's old contents are written back.
set -euo pipefail

usage() {
  cat <<EOF
usage: gptl_demo [TYPE_GUID]

Runs a scripted session against the listener \$GPTL_LISTENER_ID (default
100) on the device of the current mount namespace: prints the partition map,
looks up TYPE_GUID (default EF32A33B-A409-486C-9141-9FFB711F6266, the
Android misc type of the built-in device), reads its sector 0, writes a new
sector 0, reads it back and compares, then restores the old sector.
Files go to \$GPTL_DEMO_DIR if set (and stay there), else to a temporary
directory that is removed. Exit status 0 when every step worked.
EOF
}

case ${1:-} in -h|--help) usage; exit 0 ;; esac
[ $# -le 1 ] || { echo "gptl_demo: too many arguments (see --help)" >&2; exit 2; }
guid=${1:-EF32A33B-A409-486C-9141-9FFB711F6266}

if [ -n "${GPTL_DEMO_DIR:-}" ]; then
  dir=$GPTL_DEMO_DIR
  mkdir -p "$dir"
else
  dir=$(mktemp -d "${TMPDIR:-/tmp}/gptl-demo.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
fi

step() { printf '\n== %s\n' "$*"; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

step "partition map: the registry as the trusted side sees it"
# 3: the map warns of problems; the session goes on, as the daemon serves them.
gpt_listenerd --map-only --log-level silent || [ $? -eq 3 ]

step "lookup of type $guid (version 2)"
answer=$(gptl_client lookup "$guid") || { echo "$answer"; echo "gptl_demo: lookup failed" >&2; exit 1; }
echo "$answer"
ctx=$(field ctx_id "$answer")
sectors=$(field num_sectors "$answer")
ss=$(field sector_size "$answer")
echo "partition handle $ctx: $sectors sectors of $ss bytes"

step "read sector 0 of $ctx"
gptl_client read "$ctx" 0 1 -o "$dir/before.bin"
od -A d -t x1z -N 64 "$dir/before.bin"

step "write a new sector 0"
{ printf 'written by gptl_demo at %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)"; head -c "$ss" /dev/zero; } |
  head -c "$ss" >"$dir/written.bin"
od -A d -t x1z -N 64 "$dir/written.bin"
gptl_client write "$ctx" 0 1 "$dir/written.bin"

step "read sector 0 back"
gptl_client read "$ctx" 0 1 -o "$dir/readback.bin"
od -A d -t x1z -N 64 "$dir/readback.bin"
if cmp -s "$dir/written.bin" "$dir/readback.bin"; then
  echo "read-back matches what was written"
else
  echo "gptl_demo: read-back differs from what was written" >&2
  exit 1
fi

step "restore the old sector 0"
gptl_client write "$ctx" 0 1 "$dir/before.bin"
