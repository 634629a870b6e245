#!/usr/bin/env bash
# The tools as a user meets them on own images: the simulator's sector-size
# warning, stdout that holds only data, an -o file kept when a read fails, writes sized by the device, a hint after
# every failed request, the socket named, and the map's exit status.
# usage: user_paths_test.sh TOOLS_DIR PRELOAD_LIBRARY
. "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh" "$@"

misc=EF32A33B-A409-486C-9141-9FFB711F6266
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
# and say why; a write is sized by the device; the client names its socket;
# -o writes what it names the way that thing takes data.
cat >"$work/session.sh" <<'SESSION'
cd "$1"
umask 022
echo keep >keep.bin
head -c 4096 /dev/urandom >r4k.bin
head -c 512 /dev/urandom >r512.bin
head -c 1048576 /dev/zero >r1m.bin
echo old >private.bin && chmod 600 private.bin
echo old >target.bin && ln -s target.bin link.bin && ln -s new.bin dangling.bin
mknod full c 1 7 && mknod null c 1 3 && mkfifo fifo && mkdir dir
run() { local name=$1; shift; "$@" >"$name.out" 2>"$name.err"; echo $? >"$name.rc"; }
run past gptl_client read 0x0 9000 1 -o keep.bin
run start gptl_client read 0x0 8192 0
run handle gptl_client read 0x5 0 1 -o keep.bin
run big gptl_client read 0x0 0 2000
run type gptl_client lookup 11111111-2222-3333-4444-555555555555
run w4k gptl_client write 0x0 0 1 r4k.bin
run wss gptl_client write 0x0 0 1 r512.bin --sector-size 4096
run wbig gptl_client write 0x0 0 2048 r1m.bin
run w512 gptl_client write 0x0 0 1 r512.bin
run back gptl_client -v read 0x0 0 1 -o back.bin
run padded gptl_client read 0x0 010 1 -o padded.bin
run private gptl_client read 0x0 0 1 -o private.bin
run link gptl_client read 0x0 0 1 -o link.bin
run dangling gptl_client read 0x0 0 1 -o dangling.bin
run full gptl_client read 0x0 0 1 -o full
run null gptl_client read 0x0 0 1 -o null
timeout 20 cat fifo >fifo.data & reader=$!
run fifo gptl_client read 0x0 0 1 -o fifo
wait $reader
run dir gptl_client read 0x0 0 1 -o dir
run dash gptl_client read 0x0 0 1 -o -
run stdin gptl_client write 0x0 1 1 - <r512.bin
run stdfull sh -c 'gptl_client read 0x0 0 1 >full'
run lookup_o gptl_client lookup 11111111-2222-3333-4444-555555555555 -o x.bin
run part_ss gptl_client partition --sector-size 7
run read_dev gptl_client read 0x0 0 1 --dev-id 1
run part gptl_client partition
# A read that waits, its daemon stopped, then SIGTERM or SIGINT: its
# temporary file goes with it. The daemon is this script's sibling.
daemon=$(ps -o pid=,comm= --ppid "$PPID" | awk '$2 == "gpt_listenerd" { print $1 }')
echo "$daemon" >daemon.pid
kill -STOP "$daemon"
for sig in TERM INT; do
  env --default-signal=INT gptl_client read 0x0 0 1 -o "wait$sig.bin" --timeout 30000 2>"wait$sig.err" &
  c=$!
  for _ in $(seq 500); do [ -z "$(find . -name "wait$sig.bin.*")" ] || break; sleep 0.01; done
  find . -name "wait$sig.bin.*" >"wait$sig.seen"
  kill -"$sig" "$c"
  wait "$c"; echo $? >"wait$sig.rc"
done
kill -CONT "$daemon"
SESSION
mkdir -p "$work/s"
"${sim[@]}" --boot emmc --image "$work/s512.img" -- bash "$work/session.sh" "$work/s" >/dev/null 2>"$work/session.err" ||
  { fail "session exited non-zero"; show "$work/session.err"; }
check_clean "session"
s=$work/s
[ "$(cat "$s/keep.bin")" = keep ] || fail "a failed read changed the -o file: $(stat -c %s "$s/keep.bin") bytes"
left=$(cd "$s" && find . -name '*.bin.*')
[ -z "$left" ] || fail "temporary files left: $left"
cmp -s "$s/r512.bin" "$s/back.bin" || fail "the 512-byte write did not read back"
# name rc stream text
while IFS='|' read -r name rc stream text; do
  [ "$(cat "$s/$name.rc")" = "$rc" ] || fail "$name: exit $(cat "$s/$name.rc"), expected $rc: $(cat "$s/$name.err")"
  grep -qF -- "$text" "$s/$name.$stream" || fail "$name: '$text' not in its $stream: $(cat "$s/$name.err")"
done <<'CASES'
past|1|err|hint: START 9000 lies past the partition's end: it has 8192 sectors (0..8191)
start|1|err|hint: START 8192 lies past the partition's end: it has 8192 sectors (0..8191)
handle|1|err|hint: no partition behind ctx_id 0x5 (disk 0, entry 5)
big|1|err|hint: 2000 sectors of 512 bytes do not fit the shared buffer after offset 20 (528364 bytes): the largest COUNT that fits is 1031
type|1|err|hint: no partition of type 11111111-2222-3333-4444-555555555555
w4k|2|err|r4k.bin holds 4096 bytes, not 1 sectors of 512 bytes (512 bytes)
wss|2|err|--sector-size 4096, but the listener's device has 512-byte sectors
wbig|2|err|2048 sectors of 512 bytes do not fit the shared buffer: the largest COUNT that fits is 1024
w512|0|out|status=0 (ok)
padded|0|out|status=0 (ok)
private|0|out|status=0 (ok)
link|0|out|status=0 (ok)
dangling|0|out|status=0 (ok)
full|4|err|the read succeeded, but its data could not be stored
null|0|out|status=0 (ok)
fifo|0|out|status=0 (ok)
dir|2|err|cannot write to dir: Is a directory
dash|0|err|status=0 (ok)
stdin|0|out|status=0 (ok)
stdfull|4|err|the read succeeded, but its data could not be stored
lookup_o|2|err|-o does not apply to lookup
part_ss|2|err|--sector-size does not apply to partition
read_dev|2|err|--dev-id does not apply to read
part|0|out|cmd=0x404 ctx_id=0xffffffff status=0 (ok) rsp_len=16
CASES
sector() { dd if="$work/s512.img" bs=512 skip=$((2048 + $1)) count=1 status=none; }
cmp -s "$s/padded.bin" <(sector 10) || fail "read 010 did not read sector 10 (decimal)"
cmp -s "$s/r512.bin" <(sector 1) || fail "a write from stdin (-) did not land in sector 1"
for f in private.bin target.bin new.bin fifo.data dash.out; do
  cmp -s "$s/$f" "$s/r512.bin" || fail "-o: $f does not hold the sector read"
done
[ "$(stat -c %a "$s/private.bin")" = 600 ] || fail "-o made a 0600 file $(stat -c %a "$s/private.bin")"
[ "$(stat -c %a "$s/new.bin")" = 644 ] || fail "-o made a new file $(stat -c %a "$s/new.bin") under umask 022"
[[ -L $s/link.bin && -L $s/dangling.bin ]] || fail "-o replaced a symlink: $(ls -l "$s"/*link*)"
[[ -c $s/full && -c $s/null ]] || fail "-o replaced a device node: $(ls -l "$s/full" "$s/null")"
[ -p "$s/fifo" ] || fail "-o replaced a FIFO: $(ls -l "$s/fifo")"
[ ! -e "$s/-" ] || fail "-o - made a file named -"
for sig in TERM INT; do
  [ -s "$s/wait$sig.seen" ] || fail "the waiting read made no temporary file to remove (daemon pid '$(cat "$s/daemon.pid")')"
  want=$((128 + $(kill -l "$sig")))
  [ "$(cat "$s/wait$sig.rc")" = "$want" ] || fail "SIG$sig of a waiting read: exit $(cat "$s/wait$sig.rc"), expected $want"
  [ ! -e "$s/wait$sig.bin" ] || fail "SIG$sig of a waiting read left wait$sig.bin"
done
# The writes learn the sector size without the zero-GUID lookup, whose
# failure the daemon would log.
! grep -q "Invalid target GUID" "$work/session.err" || fail "a write made the daemon log 'Invalid target GUID'"
grep -qF "gptl_client: listener $id at $TROVIX_SOCKET_DIR/listener-$id.sock" "$s/back.err" ||
  fail "-v does not name the socket: $(cat "$s/back.err")"
grep -qF "gptl_sim: from another shell: TROVIX_SOCKET_DIR=$TROVIX_SOCKET_DIR $tools/gptl_client --listener-id $id" "$work/session.err" ||
  fail "the simulator does not say how to reach its daemon"
# No daemon: at once, however long --timeout allows (timeout turns a wait
# into status 124).
err=$(timeout 20 "$tools/gptl_client" --listener-id "$id" --timeout 60000 partition 2>&1)
rc=$?
[ $rc = 3 ] || fail "client without a daemon: exit $rc, expected 3: $err"
grep -qF "no daemon listening on $TROVIX_SOCKET_DIR/listener-$id.sock (no such socket)" <<<"$err" ||
  fail "no-daemon error does not name the socket: $err"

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

# ---- A read inside the partition that short.img's GPT describes but past
# its disk's end says so; finding that end is a bisection, not a flood of
# requests in the daemon's log.
"${sim[@]}" --boot emmc --image "$work/short.img" -- gptl_client read 0x0 7000 1 >/dev/null 2>"$work/short.err"
grep -qF "hint: START 7000 lies past the disk's end: only the partition's sectors 0..6143 are on it" "$work/short.err" ||
  { fail "truncated image: no hint of the disk's end"; show "$work/short.err"; }
# The request, sector 0, START, and the bisection of 0..7000 (13 steps).
reads=$(grep -c "Received command id = 1026" "$work/short.err")
if [ "$reads" -lt 3 ] || [ "$reads" -gt 16 ]; then
  fail "truncated image: the hint took $reads reads (3 to 16 expected)"
fi
check_clean "truncated image"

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

# ---- Simulators side by side, each on a socket folder of its own under
# /run/trovix (a tmpfs of a private namespace here, so the machine's /run is
# left alone) and an image of its own: a second one serves the same
# listener id, --map-only and --check beside a serving one need no
# listener; a SIGKILL of the simulator leaves its watcher to clean up;
# after a SIGKILL of both, --cleanup stops what is left and removes it, and
# leaves a running one alone; /run/trovix goes with the last simulator when
# one of them made it.
cat >"$work/side.sh" <<'SIDE'
out=$1 image=$2; shift 2  # the rest: the simulator's command line
misc=EF32A33B-A409-486C-9141-9FFB711F6266
tools=$GPTL_TEST_TOOLS client=$GPTL_TEST_TOOLS/gptl_client
bad() { local m="$*"; echo "${m//$'\n'/ | }" >>"$out/fails"; }
mount -t tmpfs gptl-e2e-run /run || { bad "cannot mount a tmpfs on /run"; exit 1; }
unset TROVIX_SOCKET_DIR
# An image of each simulator's own: one file is never served twice.
own() { cp "$image" "$out/$1.img"; echo "$out/$1.img"; }
serving() {  # name: starts a serving simulator in its own process group
  set -m
  env --default-signal=INT "$@" --image "$(own "$name")" >/dev/null 2>"$out/$name.err" &
  pid=$!
  set +m
  for _ in $(seq 300); do grep -q "serving until Ctrl-C" "$out/$name.err" && break; sleep 0.1; done
  grep -q "serving until Ctrl-C" "$out/$name.err" || bad "$name never served: $(cat "$out/$name.err")"
  dir=$(sed -n 's/^gptl_sim: socket folder \([^ ]*\) .*/\1/p' "$out/$name.err")
  # The simulator's children: the daemon and the watcher.
  daemon=$(ps -o pid=,comm= --ppid "$pid" | awk '$2 == "gpt_listenerd" { print $1 }')
  watcher=$(ps -o pid=,comm= --ppid "$pid" | awk '$2 == "gptl_sim_watch" { print $1 }')
}
# A zombie is dead: an orphan's may wait long for its reaper.
alive() { local f; read -r -a f <"/proc/$1/stat" 2>/dev/null && [ "${f[2]}" != Z ]; }
lookup() { TROVIX_SOCKET_DIR=$1 "$client" --listener-id "$GPTL_TEST_ID" lookup $misc >/dev/null 2>&1; }
name=a serving "$@"
a_pid=$pid a_dir=$dir
case $a_dir in /run/trovix/gptl-sim.*) ;; *) bad "first simulator's socket folder is '$a_dir'" ;; esac
"$@" --image "$(own b)" -- gptl_client lookup $misc >"$out/b.out" 2>"$out/b.err" || bad "a second simulator beside a serving one: $(cat "$out/b.err")"
b_dir=$(sed -n 's/^gptl_sim: socket folder \([^ ]*\) .*/\1/p' "$out/b.err")
[[ -n $b_dir && $b_dir != "$a_dir" ]] || bad "second simulator's socket folder '$b_dir', the first's '$a_dir'"
for mode in --map-only "--check $misc"; do
  "$@" --image "$(own m)" -- gpt_listenerd $mode >/dev/null 2>"$out/mode.err" || bad "gpt_listenerd $mode beside a serving simulator: $(cat "$out/mode.err")"
  grep -q "registers no listener: no daemon started" "$out/mode.err" || bad "gpt_listenerd $mode: a daemon was started"
done
lookup "$a_dir" || bad "a client outside cannot reach the first simulator at $a_dir"
# SIGKILL of the simulator: its watcher cleans up all the same.
name=o serving "$@"
[ -n "$watcher" ] || bad "no watcher beside the simulator"
kill -KILL "$pid"; wait "$pid" 2>/dev/null
for _ in $(seq 100); do [ -e "$dir" ] || break; sleep 0.1; done
[[ -n $dir && ! -e $dir ]] || bad "SIGKILL of the simulator left its socket folder '$dir'"
! alive "$daemon" || bad "SIGKILL of the simulator left its daemon"
# SIGKILL of the watcher and then the simulator leaves the daemon serving, a
# loop device, the folders.
name=k serving "$@"
kill -KILL "$watcher"; kill -KILL "$pid"; wait "$pid" 2>/dev/null
[ -n "$daemon" ] && alive "$daemon" || bad "no daemon survived the SIGKILL: the case tests nothing"
lookup "$dir" || bad "the killed simulator's daemon does not serve: the case tests nothing"
[ -d "$dir" ] && [ -n "$(ls -d "$TMPDIR"/gptl-sim.* 2>/dev/null)" ] || bad "the SIGKILL left no folders: the case tests nothing"
"$tools/gptl_sim" --cleanup >/dev/null 2>"$out/cleanup.err" || bad "--cleanup failed: $(cat "$out/cleanup.err")"
! alive "$daemon" || bad "--cleanup left the killed simulator's daemon running"
[ ! -e "$dir" ] || bad "--cleanup left $dir"
grep -q "simulator $a_pid .* still runs: left alone" "$out/cleanup.err" || bad "--cleanup did not leave the running one alone: $(cat "$out/cleanup.err")"
lookup "$a_dir" || bad "--cleanup stopped the running simulator's daemon"
# All of it killed, the daemon too: the socket is stale, and the client says
# so at once.
name=s serving "$@"
kill -KILL "$watcher" "$daemon"; kill -KILL "$pid"; wait "$pid" 2>/dev/null
sleep 0.2
err=$(TROVIX_SOCKET_DIR=$dir timeout 20 "$client" --listener-id "$GPTL_TEST_ID" --timeout 60000 lookup $misc 2>&1)
rc=$?
[ $rc = 3 ] && grep -qF "no daemon listening on $dir/listener-" <<<"$err" && grep -qF "a stale socket" <<<"$err" ||
  bad "client on a stale socket: exit $rc: $err"
"$tools/gptl_sim" --cleanup >/dev/null 2>"$out/cleanup2.err" || bad "--cleanup after a dead daemon failed: $(cat "$out/cleanup2.err")"
[ ! -e "$dir" ] || bad "--cleanup left $dir"
kill -INT -- "-$a_pid"
wait "$a_pid"
rc=$?
[ $rc = 130 ] || bad "first simulator: exit $rc after Ctrl-C"
[ ! -e /run/trovix ] || bad "/run/trovix left: $(ls -A /run/trovix)"
# A /run/trovix the simulator did not make stays.
mkdir /run/trovix
"$@" --image "$(own keep)" -- true 2>"$out/keep.err" || bad "a simulator with a /run/trovix of someone else's: $(cat "$out/keep.err")"
[[ -d /run/trovix && -z $(ls -A /run/trovix) ]] || bad "/run/trovix of someone else's: $(ls -la /run/trovix 2>&1)"
umount /run
SIDE
mkdir -p "$work/side"
GPTL_TEST_TOOLS=$tools GPTL_TEST_ID=$id unshare --mount --propagation private -- \
  bash "$work/side.sh" "$work/side" "$work/s512.img" "${sim[@]}" --boot emmc 2>"$work/side/err"
while read -r line; do fail "$line"; done < <(cat "$work/side/fails" 2>/dev/null)
check_clean "simulators side by side"
