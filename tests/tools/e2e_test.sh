#!/usr/bin/env bash
# End to end, the quick start's path: gptl_sim lays out the built-in UFS
# device and runs gpt_listenerd on it; gptl_demo plays the secure side. The
# answers are checked against sgdisk's own view of the same disks, the
# library's log lines against what the session did, and the machine against
# leftovers (loop devices, mounts, files, sockets) after every exit,
# including Ctrl-C and bad input.
# usage: e2e_test.sh TOOLS_DIR PRELOAD_LIBRARY
. "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh" "$@"

# ---- The scripted session on the built-in device.
out=$work/out
mkdir -p "$out"
"${sim[@]}" -- bash "$here/e2e_session.sh" "$out" >"$work/sim.out" 2>"$work/sim.err"
rc=$?
if [ $rc -ne 0 ]; then
  fail "session under gptl_sim exited $rc"
  show "$work/sim.out"; show "$work/sim.err"
fi
check_clean "session"

cmp -s "$out/written.bin" "$out/readback.bin" || fail "data read back differs from the data written"
grep -q "written by gptl_demo" "$out/readback.bin" || fail "read-back does not hold the demo's text"
[ "$(stat -c %s "$out/readback.bin" 2>/dev/null)" = 4096 ] || fail "read-back is not one 4096-byte sector"
grep -q "read-back matches what was written" "$out/demo.txt" || fail "demo did not report the match"

# The misc lookup against sgdisk -i of sda's partition 3 and the map.
misc_disk=$(sed -n 's/^disk \([0-9]*\) sda:.*/\1/p' "$out/demo.txt")
lookup=$(grep -m1 '^cmd=0x401' "$out/demo.txt")
ctx=$(sed -n 's/.* ctx_id=\(0x[0-9a-f]*\).*/\1/p' <<<"$lookup")
num=$(sed -n 's/.* num_sectors=\([0-9]*\).*/\1/p' <<<"$lookup")
sg_size=$(sed -n 's/^Partition size: \([0-9]*\) sectors.*/\1/p' "$out/sgdisk-misc.txt")
sg_type=$(sed -n 's/^Partition GUID code: \([0-9A-F-]*\).*/\1/p' "$out/sgdisk-misc.txt")
[ -n "$misc_disk" ] || fail "the map shows no disk sda"
[ -n "$sg_size" ] || { fail "no size in sgdisk -i"; show "$out/sgdisk-misc.txt"; }
[ "$sg_type" = EF32A33B-A409-486C-9141-9FFB711F6266 ] || fail "sda partition 3 has type '$sg_type', not the misc type"
[[ -n $misc_disk && $ctx = "$(printf '0x%x' $((misc_disk << 16 | 2)))" ]] ||
  fail "lookup ctx_id $ctx, expected disk $misc_disk (sda) entry 2: '$lookup'"
[[ -n $num && $num = "$sg_size" ]] || fail "lookup num_sectors '$num', sgdisk says $sg_size sectors"
grep -q ' status=0 .* sector_size=4096 ' <<<"$lookup" || fail "lookup answer: '$lookup'"

# A type on two LUNs (xbl on sdb and sdc): the disk with the higher index
# wins, as the map predicts.
b=$(sed -n 's/^disk \([0-9]*\) sdb:.*/\1/p' "$out/demo.txt")
c=$(sed -n 's/^disk \([0-9]*\) sdc:.*/\1/p' "$out/demo.txt")
xctx=$(sed -n 's/.* ctx_id=\(0x[0-9a-f]*\).*/\1/p' "$out/xbl.txt")
if [ -n "$b" ] && [ -n "$c" ]; then
  winner=$((b > c ? b : c))
  [ "$xctx" = "$(printf '0x%x' $((winner << 16)))" ] || fail "xbl lookup gave '$xctx', expected disk $winner entry 0"
  grep -q "^note: type DEA0BA2C-CBDD-4805-B4F9-F428251C3E98 is shared by 2 partitions.*a lookup returns ctx_id $(printf '0x%08x' $((winner << 16)))" "$out/demo.txt" ||
    fail "the map does not predict the xbl lookup"
else
  fail "the map shows no sdb or sdc"
fi
xsize=$(sed -n 's/^Partition size: \([0-9]*\) sectors.*/\1/p' "$out/sgdisk-xbl.txt")
grep -q " num_sectors=$xsize " "$out/xbl.txt" || fail "xbl num_sectors differs from sgdisk's $xsize"
grep -q '^0 warnings$' "$out/demo.txt" || fail "the map of the well-formed built-in device does not end with 0 warnings"
if grep -q '^warning:' "$out/demo.txt"; then
  fail "the map warns about the well-formed built-in device:"
  grep '^warning:' "$out/demo.txt"
fi

# The library's log lines, on the daemon's stderr, in the order of the
# session: discovery through the bsg nodes, the lookup, the UFS transfers,
# the shutdown.
expect_log() {
  grep -qF -- "$1" "$work/sim.err" || fail "log line missing: $1"
}
expect_log "ZentraGPT E "
expect_log "gpt_init succeeded! with ret = 0"
expect_log "Successfully read 512 bytes from dev /dev/0:0:0:"
expect_log "nailed ctx_id = $ctx, num_sectors = $num"
expect_log "Successfully read 4096 bytes from dev /dev/0:0:0:"
expect_log "Successfully write 4096 bytes to dev /dev/0:0:0:"
expect_log "CMD:1027, status:0"
expect_log "GPT_SERVICE Dispatch ends! "
expect_log "pthread_join call is done! return 0"
! grep -q "fallback to try block device" "$work/sim.err" || fail "a UFS transfer fell back to the block device"
grep -q "gpt_listenerd: ready, listener $id" "$work/sim.err" || fail "no readiness line"
[ $failures -eq 0 ] || { show "$work/sim.err"; show "$out/demo.txt"; }

# ---- Own images: an eMMC disk made by sgdisk on a plain file (512-byte
# sectors), looked up through the block-device path.
img=$work/emmc.img
truncate -s 8M "$img"
sgdisk -o -n 1:0:+1M -t 1:a004 -c 1:misc -n 2:0:+2M -t 2:a006 -c 2:system "$img" >/dev/null
own=$("${sim[@]}" --boot emmc --image "$img" -- gptl_client lookup EF32A33B-A409-486C-9141-9FFB711F6266 2>"$work/own.err")
rc=$?
[ $rc -eq 0 ] || { fail "lookup on an own eMMC image exited $rc: $own"; show "$work/own.err"; }
grep -q "status=0 (ok) num_sectors=2048 .*ctx_id=0x0 sector_size=512" <<<"$own" || fail "own image lookup: '$own'"
check_clean "own image"

# ---- Ctrl-C while serving: the daemon and the simulator stop, nothing stays.
set -m
"${sim[@]}" >"$work/int.out" 2>"$work/int.err" &
pid=$!
set +m
for _ in $(seq 300); do grep -q "serving until Ctrl-C" "$work/int.err" && break; sleep 0.1; done
if grep -q "serving until Ctrl-C" "$work/int.err"; then
  gptl_out=$("$tools/gptl_client" --listener-id "$id" partition) || fail "partition request to a serving simulator: $gptl_out"
  kill -INT -- "-$pid"
  rc=0
  wait "$pid" || rc=$?
  [ $rc -eq 130 ] || fail "simulator exited $rc after Ctrl-C, expected 130"
  grep -q "gpt_listenerd: stopped" "$work/int.err" || { fail "daemon did not stop cleanly on Ctrl-C"; show "$work/int.err"; }
else
  fail "simulator never got ready"; show "$work/int.err"
  kill -KILL -- "-$pid" 2>/dev/null; wait "$pid"
fi
check_clean "Ctrl-C"

# ---- Bad input: one line that says what to do, the status for it (2 for
# bad usage), and no leftovers.
bad() {  # status expected-text command...
  local want_rc=$1 want=$2; shift 2
  local err rc
  err=$("$@" 2>&1 >/dev/null)
  rc=$?
  [ $rc = "$want_rc" ] || fail "'$*' exited $rc, expected $want_rc: $err"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "'$*' printed more than one line: $err"
  grep -qF -- "$want" <<<"$err" || fail "'$*' said '$err', expected '$want'"
}
truncate -s 4M "$work/blank.img"
ln -s "$img" "$work/emmc-link.img"
bad 2 "no such image" "${sim[@]}" --image "$work/missing.img" -- true
bad 2 "has no GPT header" "${sim[@]}" --image "$work/blank.img" -- true
# A primary header gone, its backup intact: the refusal says so.
cp "$img" "$work/damaged.img"
dd if=/dev/zero of="$work/damaged.img" bs=512 seek=1 count=1 conv=notrunc status=none
bad 2 "the primary header is damaged" "${sim[@]}" --boot emmc --image "$work/damaged.img" -- true
bad 2 "unknown argument" "${sim[@]}" --imagee x
bad 2 "--listener-id must be a number" "${sim[@]}" --listener-id x -- true
# The same file twice would be two disks that overwrite each other, and the
# second loop device was taken for someone else's and left attached.
bad 2 "is given twice" "${sim[@]}" --boot emmc --image "$img" --image "$img" -- true
bad 2 "is given twice" "${sim[@]}" --boot emmc --image "$img" --image "$work/emmc-link.img" -- true
bad 1 "needs root" sh "$here/../support/as_nobody.sh" "$tools/gptl_sim" -- -- true
bad 3 "no daemon listening on $TROVIX_SOCKET_DIR/listener-$id.sock" "$tools/gptl_client" --listener-id "$id" lookup EF32A33B-A409-486C-9141-9FFB711F6266
bad 2 "malformed GUID" "$tools/gptl_client" --listener-id "$id" lookup EF32A33B-A409-486C-9141
bad 2 "missing LISTENER_ID" "$tools/gpt_listenerd"
bad 2 "unknown argument '--bogus'" bash "$here/../../tools/quickstart.sh" --bogus
check_clean "bad input"
# --help of the quick start is its usage, not a build directory.
qs_help=$(cd "$work" && bash "$here/../../tools/quickstart.sh" --help 2>&1)
rc=$?
if [ $rc != 0 ] || ! grep -q '^usage: ' <<<"$qs_help"; then fail "quickstart.sh --help: exit $rc: $qs_help"; fi
if [ -e "$here/../../--help" ] || [ -e "$work/--help" ]; then fail "quickstart.sh --help made a folder named --help"; fi
