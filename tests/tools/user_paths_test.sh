#!/usr/bin/env bash
# The tools as a user meets them on own images: the simulator's sector-size
# warning, stdout that holds only data, Ctrl-C at any moment of start-up,
# an -o file kept when a read fails, writes sized by the device, a hint after
# every failed request, the socket named, and the map's exit status.
# usage: user_paths_test.sh TOOLS_DIR PRELOAD_LIBRARY
. "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh" "$@"

misc=EF32A33B-A409-486C-9141-9FFB711F6266
# An image of 8 MiB with a 4 MiB misc partition from 1 MiB on, made by sgdisk
# on a loop device of the given block size.
make_image() {  # path sector-size
  local dev
  truncate -s 8M "$1"
  dev=$(losetup --find --show -b "$2" "$1") || { fail "losetup -b $2 $1"; return; }
  sgdisk -o -n 1:1M:+4M -t 1:a004 -c 1:misc "$dev" >/dev/null 2>&1 || fail "sgdisk on $dev"
  losetup -d "$dev"
}
make_image "$work/s512.img" 512
make_image "$work/s4096.img" 4096

# ---- Sector size: the warning comes exactly when the image's size is not
# the one the library assumes for the medium, and a matching image's lookup
# gives the partition's true size.
for boot in ufs emmc; do
  for ss in 512 4096; do
    native=512; [ $boot = emmc ] || native=4096
    answer=$("${sim[@]}" --boot $boot --sector-size $ss --image "$work/s$ss.img" -- \
      gptl_client lookup $misc 2>"$work/ss.err")
    if [ $ss = $native ]; then
      ! grep -q "warning" "$work/ss.err" || fail "$boot/$ss warns: $(grep warning "$work/ss.err")"
      grep -q " num_sectors=$((4 * 1024 * 1024 / ss)) .* sector_size=$ss " <<<"$answer" ||
        fail "$boot/$ss lookup: '$answer'"
    else
      grep -q "^gptl_sim: warning: the library counts LBAs in $native-byte sectors on $boot" "$work/ss.err" ||
        fail "$boot/$ss: no sector-size warning"
    fi
  done
done
check_clean "sector sizes"

# ---- A read to stdout gives exactly the data: the daemon's status lines
# and the answer's fields go to stderr. Sector 10 of misc is byte 1 MiB +
# 10 x 512 of the image.
printf 'stdout holds data only' | dd of="$work/s512.img" bs=512 seek=$((2048 + 10)) conv=notrunc status=none
"${sim[@]}" --boot emmc --image "$work/s512.img" -- gptl_client read 0x0 10 2 >"$work/piped.bin" 2>"$work/piped.err"
[ "$(stat -c %s "$work/piped.bin")" = 1024 ] || fail "read to stdout gave $(stat -c %s "$work/piped.bin") bytes, not 1024: $(head -c 80 "$work/piped.bin" | tr -d '\0')"
cmp -s "$work/piped.bin" <(dd if="$work/s512.img" bs=512 skip=$((2048 + 10)) count=2 status=none) ||
  fail "read to stdout differs from the image's sectors"
grep -q "gpt_listenerd: ready" "$work/piped.err" || fail "the daemon's readiness line is not on stderr"

# ---- One session on the eMMC image: requests that fail keep the -o file
# and say why; a write is sized by the device; the client names its socket.
cat >"$work/session.sh" <<'SESSION'
cd "$1"
echo keep >keep.bin
head -c 4096 /dev/urandom >r4k.bin
head -c 512 /dev/urandom >r512.bin
run() { local name=$1; shift; "$@" >"$name.out" 2>"$name.err"; echo $? >"$name.rc"; }
run past gptl_client read 0x0 9000 1 -o keep.bin
run handle gptl_client read 0x5 0 1 -o keep.bin
run big gptl_client read 0x0 0 2000
run type gptl_client lookup 11111111-2222-3333-4444-555555555555
run w4k gptl_client write 0x0 0 1 r4k.bin
run wss gptl_client write 0x0 0 1 r512.bin --sector-size 4096
run w512 gptl_client write 0x0 0 1 r512.bin
run back gptl_client -v read 0x0 0 1 -o back.bin
SESSION
mkdir -p "$work/s"
"${sim[@]}" --boot emmc --image "$work/s512.img" -- bash "$work/session.sh" "$work/s" >/dev/null 2>"$work/session.err" ||
  { fail "session exited non-zero"; show "$work/session.err"; }
check_clean "session"
s=$work/s
[ "$(cat "$s/keep.bin")" = keep ] || fail "a failed read changed the -o file: $(stat -c %s "$s/keep.bin") bytes"
[ -z "$(find "$s" -name 'keep.bin.*')" ] || fail "temporary files beside keep.bin: $(ls "$s")"
cmp -s "$s/r512.bin" "$s/back.bin" || fail "the 512-byte write did not read back"
# name rc stream text
while IFS='|' read -r name rc stream text; do
  [ "$(cat "$s/$name.rc")" = "$rc" ] || fail "$name: exit $(cat "$s/$name.rc"), expected $rc: $(cat "$s/$name.err")"
  grep -qF -- "$text" "$s/$name.$stream" || fail "$name: '$text' not in its $stream: $(cat "$s/$name.err")"
done <<'CASES'
past|1|err|hint: sectors 9000..9000 lie past the partition's end: it has 8192 sectors (0..8191)
handle|1|err|hint: no partition behind ctx_id 0x5 (disk 0, entry 5)
big|1|err|hint: 2000 sectors of 512 bytes do not fit the shared buffer
type|1|err|hint: no partition of type 11111111-2222-3333-4444-555555555555
w4k|2|err|r4k.bin holds 4096 bytes, not 1 sectors of 512 bytes (512 bytes)
wss|2|err|--sector-size 4096, but the listener's device has 512-byte sectors
w512|0|out|status=0 (ok)
CASES
grep -qF "gptl_client: listener $id at $TROVIX_SOCKET_DIR/listener-$id.sock" "$s/back.err" ||
  fail "-v does not name the socket: $(cat "$s/back.err")"
grep -qF "gptl_sim: from another shell: TROVIX_SOCKET_DIR=$TROVIX_SOCKET_DIR gptl_client --listener-id $id" "$work/session.err" ||
  fail "the simulator does not say how to reach its daemon"
err=$("$tools/gptl_client" --listener-id "$id" --timeout 200 partition 2>&1)
grep -qF "no listener $id is registered (no $TROVIX_SOCKET_DIR/listener-$id.sock)" <<<"$err" ||
  fail "no-listener error does not name the socket: $err"

# ---- The map's status: 0 for a clean image, 3 with warnings that say what
# the trusted application meets: a header whose CRC is wrong (a byte of the
# disk GUID changed) is still served; a partition past the disk's end.
cp "$work/s512.img" "$work/crc.img"
printf '\x55' | dd of="$work/crc.img" bs=1 seek=$((512 + 56)) conv=notrunc status=none
truncate -s 8M "$work/short.img"
sgdisk -o -n 1:1M:+6M -t 1:a004 -c 1:misc "$work/short.img" >/dev/null
truncate -s 4M "$work/short.img"
while IFS='|' read -r img rc text; do
  "${sim[@]}" --boot emmc --image "$work/$img" -- gpt_listenerd --map-only --log-level silent >"$work/map.out" 2>"$work/map.err"
  got=$?
  [ $got = "$rc" ] || { fail "--map-only on $img exited $got, expected $rc"; show "$work/map.out"; }
  grep -qF -- "$text" "$work/map.out" || { fail "--map-only on $img: no '$text'"; show "$work/map.out"; }
done <<'CASES'
s512.img|0|0 warnings
crc.img|3|still serves this disk's partitions
short.img|3|past the disk's last LBA 8191: a lookup reports its full size, but transfers beyond the disk fail
CASES
check_clean "map"

# ---- The bring-up check through the daemon: its exit status and verdict
# on the built-in device, an image whose block size is not UFS's, and bad
# usage.
while IFS='|' read -r args rc text; do
  # shellcheck disable=SC2086  # args is a list of words
  "${sim[@]}" $args >"$work/check.out" 2>"$work/check.err"
  got=$?
  [ $got = "$rc" ] || { fail "--check ($args) exited $got, expected $rc"; show "$work/check.out"; show "$work/check.err"; }
  grep -qF -- "$text" "$work/check.out" "$work/check.err" || { fail "--check ($args): no '$text'"; show "$work/check.out"; }
done <<CASES
-- gpt_listenerd --check $misc|0|result: ready, nothing stands in the way
-- gpt_listenerd --check $misc|0|logical block size 4096, as the library assumes
-- gpt_listenerd --check $misc|0|fine for the largest request (128 sectors of 4096 bytes)
--boot ufs --sector-size 512 --image $work/s512.img -- gpt_listenerd --check|1|the kernel's logical block size is 512, the library's sector size 4096
--boot emmc --image $work/s512.img -- gpt_listenerd --check 11111111-2222-3333-4444-555555555555|1|type 11111111-2222-3333-4444-555555555555: no partition of this type
-- gpt_listenerd --check not-a-guid|2|malformed TYPE_GUID 'not-a-guid'
CASES
check_clean "check"

# ---- Ctrl-C at many moments of start-up (attaching, sgdisk, the daemon's
# discovery, serving): every time, no loop device on its files, no mount, no
# file left. The built-in device attaches four loop devices, an own image
# one.
for delay in 0 0.002 0.004 0.006 0.008 0.01 0.015 0.02 0.03 0.05 0.08 0.12 0.2 0.3 0.5; do
  for kind in builtin own; do
    args=(); [ $kind = builtin ] || args=(--boot emmc --image "$work/s512.img")
    # A shell that started this script in the background passed SIGINT on
    # ignored, and bash cannot trap a signal ignored at entry: as from a
    # terminal, the simulator gets it at its default.
    set -m
    env --default-signal=INT "${sim[@]}" "${args[@]}" >/dev/null 2>"$work/int.err" &
    pid=$!
    set +m
    # The moments are counted from the simulator's own start, not the fork's.
    for _ in $(seq 500); do
      tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q '^[^ ]*bash [^ ]*gptl_sim ' && break
      sleep 0.01
    done
    sleep "$delay"
    # The job's process group exists only once the child has made it.
    for _ in $(seq 1000); do kill -INT -- "-$pid" 2>/dev/null && break; sleep 0.001; done
    # Started by a runner that ignores SIGINT, bash may drop one that comes
    # in its first milliseconds (seen under ctest: the simulator then serves
    # on with its traps set). A user presses Ctrl-C again: so does this test,
    # once; what it judges is how the simulator stops and what it leaves.
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -INT -- "-$pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      fail "$kind, SIGINT after ${delay}s and again 5 s later: still running 10 s after that"
      kill -TERM -- "-$pid" 2>/dev/null; sleep 2; kill -KILL -- "-$pid" 2>/dev/null
    fi
    rc=0
    wait "$pid" || rc=$?
    # Once in some hundred tries bash itself fails to parse the INT trap when
    # the signal lands while it reads a command substitution ("interrupt
    # trap: line 2: unexpected EOF while looking for matching `)'") and exits
    # 2 through the same cleanup: a stop all the same. Any other status, or
    # anything else said, is a fault.
    if [ $rc -ne 130 ] && ! { [ $rc -eq 2 ] &&
      grep -q 'interrupt trap: line [0-9]*: unexpected EOF' "$work/int.err" &&
      ! grep -qv 'interrupt trap: line [0-9]*: ' "$work/int.err"; }; then
      fail "$kind, SIGINT after ${delay}s: exit $rc"
      show "$work/int.err"
    fi
    check_clean "$kind, SIGINT after ${delay}s"
    # A leak is counted once: the next try starts clean.
    losetup -a | grep -F "$work" | cut -d: -f1 | xargs -r -n1 losetup -d
  done
done
