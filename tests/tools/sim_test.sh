#!/usr/bin/env bash
# The simulator's own faults, each a case that failed on the bash simulator:
# a preload LD_PRELOAD cannot load (a blank or colon in its path, a file
# that is no ELF library, a library that is not the emulator), losetup's own
# reason for a failure, --listener-id in hex and its overflow before anything
# is built, /dev/full and /dev/tty in the namespace, TROVIX_SOCKET_DIR
# exported from another simulator's line or naming a folder whose listener
# is served, a daemon run as a user that user's client reaches (from copies
# of the tools, which go with the session), /run/trovix
# removed by the last simulator out, the daemon's --keep-going and
# --log-level, one image for two simulators refused, --cleanup (a vanished
# process, something it cannot remove, | head), the quick start failing when
# a UFS transfer fell back, and cmake --install. Runs in a mount namespace
# of its own with a tmpfs on /run.
# usage: sim_test.sh TOOLS_DIR PRELOAD_LIBRARY BUILD_DIR
# Reads GPTL_SIM_TEST_NS (set when it runs again in its namespace); sets
# nothing for a caller.
if [ -z "${GPTL_SIM_TEST_NS:-}" ]; then
  GPTL_SIM_TEST_NS=1 exec unshare --mount --propagation private -- bash "$0" "$@"
fi
. "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh" "$1" "$2"
build=$3
misc=EF32A33B-A409-486C-9141-9FFB711F6266

# Runs the simulator; its status in rc, its stderr in $work/err.
sim_run() {
  rc=0
  "${sim[@]}" "$@" >"$work/out" 2>"$work/err" || rc=$?
}

expect() {  # what status text
  [ "$rc" = "$2" ] || fail "$1: exit $rc, expected $2: $(grep -v '^ZentraGPT\|^gpt' "$work/err" | head -5)"
  grep -qF -- "$3" "$work/err" "$work/out" || fail "$1: no '$3': $(grep -v '^ZentraGPT\|^gpt' "$work/err" | head -5)"
}

# Starts a serving simulator in the background; sets spid and sdir.
serving() {  # name args...
  local name=$1
  shift
  set -m
  "${sim[@]}" "$@" >/dev/null 2>"$work/$name.err" &
  spid=$!
  set +m
  for _ in $(seq 300); do grep -q "serving until Ctrl-C" "$work/$name.err" && break; sleep 0.05; done
  grep -q "serving until Ctrl-C" "$work/$name.err" || fail "$name never served: $(cat "$work/$name.err")"
  sdir=$(sed -n 's/^gptl_sim: socket folder \([^ ]*\) .*/\1/p' "$work/$name.err")
}

stop() {  # pid
  kill -INT "$1"
  wait "$1"
}

test_preload() {
  local d
  for d in "with space" "co:lon"; do
    mkdir -p "$work/$d"
    cp "$preload" "$work/$d/"
    sim_run --preload "$work/$d/${preload##*/}" --image "$work/s4096.img" -- gptl_client read 0x0 0 1 -o "$work/r.bin"
    expect "preload in '$d'" 0 "Successfully read 4096 bytes from dev /dev/0:0:0:0"
    ! grep -qE "cannot be preloaded|fallback to try block device" "$work/err" ||
      fail "preload in '$d': $(grep -E "cannot be preloaded|fallback" "$work/err" | head -2)"
  done
  sim_run --preload /etc/passwd --image "$work/s4096.img" -- true
  expect "--preload /etc/passwd" 1 "--preload /etc/passwd is not an ELF shared library"
  ! grep -q "ready:" "$work/err" || fail "--preload /etc/passwd: said ready"
  # An ELF library, but not the emulator: the probe finds SG_IO unanswered.
  sim_run --preload "$tools/../platform/trovix/libTrovixAPI.so" --image "$work/s4096.img" -- true
  expect "a preload that is not the emulator" 1 "the UFS emulation is not live"
  ! grep -q "ready:" "$work/err" || fail "a preload that is not the emulator: said ready"
}

test_status_and_ids() {
  sim_run --boot emmc --image "$work/s512.img" -- sh -c 'exit 7'
  [ "$rc" = 7 ] || fail "the command's status 7 came back as $rc"
  # shellcheck disable=SC2016  # expanded by the command, in the namespace
  sim_run --listener-id 0x9c41 --boot emmc --image "$work/s512.img" -- sh -c 'echo "id=$GPTL_LISTENER_ID"'
  expect "--listener-id 0x9c41" 0 "gpt_listenerd: ready, listener 40001"
  grep -q '^id=40001$' "$work/out" || fail "--listener-id 0x9c41: the command got $(cat "$work/out")"
  sim_run --listener-id 4294967296 -- true
  expect "--listener-id 4294967296" 2 "--listener-id must be a number from 0 to 4294967295"
  [ "$(wc -l <"$work/err")" = 1 ] || fail "--listener-id 4294967296: more than the one line: $(cat "$work/err")"
}

test_losetup_reason() {
  cp "$work/s512.img" "$work/immutable.img"
  chattr +i "$work/immutable.img" || { fail "chattr +i failed: the losetup case tests nothing"; return; }
  sim_run --boot emmc --image "$work/immutable.img" -- true
  chattr -i "$work/immutable.img"
  expect "losetup on an immutable image" 1 "losetup failed on $work/immutable.img: losetup: $work/immutable.img: failed to set up loop device: Operation not permitted"
  ! grep -q "loop module" "$work/err" || fail "losetup's failure blamed on the loop module"
}

test_dev_nodes() {
  sim_run --boot emmc --image "$work/s512.img" -- sh -c \
    '[ -c /dev/tty ] || echo "no tty"; gptl_client read 0x0 0 1 -o /dev/full; echo "rc=$?"; [ -c /dev/full ] || echo "full is no device"'
  grep -qx "rc=4" "$work/out" || fail "-o /dev/full in the simulator: $(cat "$work/out")"
  ! grep -qE "no tty|no device" "$work/out" || fail "the simulator's /dev: $(cat "$work/out")"
}

test_socket_dirs() {
  local a_pid a_dir
  unset TROVIX_SOCKET_DIR
  serving a --boot emmc --image "$work/s512.img"
  a_pid=$spid a_dir=$sdir
  # The folder of the line a simulator prints, exported for a client, then
  # another simulator in that shell on the same id.
  TROVIX_SOCKET_DIR=$a_dir sim_run --boot emmc --image "$work/s512b.img" -- gptl_client partition
  expect "TROVIX_SOCKET_DIR of another simulator" 0 "TROVIX_SOCKET_DIR names another simulator's socket folder ($a_dir): this one makes its own"
  # A folder given whose listener someone serves: said before a daemon
  # fails on it.
  TROVIX_SOCKET_DIR=$work/sock serving g --boot emmc --image "$work/s512c.img"
  TROVIX_SOCKET_DIR=$work/sock sim_run --boot emmc --image "$work/s512b.img" -- true
  expect "TROVIX_SOCKET_DIR with its listener served" 1 "listener $id is served already in $work/sock (TROVIX_SOCKET_DIR, from the environment)"
  stop "$spid"
  # The first simulator made /run/trovix; it leaves before the second.
  serving b --boot emmc --image "$work/s512b.img"
  stop "$a_pid"
  [ -d /run/trovix ] || fail "/run/trovix went with the first simulator while the second runs"
  stop "$spid"
  [ ! -e /run/trovix ] || fail "/run/trovix left after the last simulator: $(ls -A /run/trovix)"
  mkdir /run/trovix
  sim_run --boot emmc --image "$work/s512.img" -- true
  [ -d /run/trovix ] || fail "a /run/trovix the simulator did not make went"
  rmdir /run/trovix
  export TROVIX_SOCKET_DIR=$work/sock
}

test_user() {
  local sock daemon
  unset TROVIX_SOCKET_DIR
  serving u --user nobody --boot emmc --image "$work/s512.img"
  # Nobody may not enter the build tree (a 0700 checkout): it runs copies.
  daemon=$(pgrep -P "$spid" -x gpt_listenerd)
  [[ "$(readlink "/proc/$daemon/exe")" == /run/gptl-sim-tools.$spid.*/gpt_listenerd ]] ||
    fail "--user nobody: the daemon runs $(readlink "/proc/$daemon/exe"), not a copy"
  sock=$sdir/listener-$id.sock
  [ "$(stat -c %a:%U "$sock" 2>&1)" = 600:nobody ] || fail "--user nobody: socket $(stat -c %a:%U "$sock" 2>&1)"
  [ "$(stat -c %a:%U "$sdir")" = 755:nobody ] || fail "--user nobody: folder $(stat -c %a:%U "$sdir")"
  TROVIX_SOCKET_DIR=$sdir sh "$here/../support/as_nobody.sh" "$tools/gptl_client" -- \
    --listener-id "$id" lookup $misc >"$work/out" 2>&1 || fail "nobody's client on --user nobody: $(cat "$work/out")"
  grep -q "status=0 (ok)" "$work/out" || fail "nobody's lookup: $(cat "$work/out")"
  grep -qF "from another shell, as nobody (or root): TROVIX_SOCKET_DIR=$sdir $tools/gptl_client" "$work/u.err" ||
    fail "--user: no line for the client: $(grep from "$work/u.err")"
  stop "$spid"
  ! compgen -G "/run/gptl-sim-tools.*" >/dev/null || fail "--user: copies left: $(echo /run/gptl-sim-tools.*)"
  export TROVIX_SOCKET_DIR=$work/sock
}

test_daemon_options() {
  # Discovery fails on an entry array past the disk's end.
  cp "$work/s512.img" "$work/entries.img"
  printf '\x00\x00\x10' | dd of="$work/entries.img" bs=1 seek=$((512 + 72)) conv=notrunc status=none
  sim_run --boot emmc --image "$work/entries.img" -- gptl_client partition
  expect "discovery failing" 1 "--keep-going serves anyway"
  sim_run --keep-going --boot emmc --image "$work/entries.img" -- gptl_client partition
  expect "--keep-going" 0 "status=0 (ok)"
  sim_run --log-level silent --boot emmc --image "$work/s512.img" -- gptl_client partition
  expect "--log-level silent" 0 "status=0 (ok)"
  ! grep -q "^ZentraGPT" "$work/err" || fail "--log-level silent: the library still logs"
  sim_run --log-level loud -- true
  expect "--log-level loud" 2 "--log-level must be verbose, debug, info, warn, error or silent, not 'loud'"
}

test_one_image() {
  local dev
  serving one --boot emmc --image "$work/s512.img"
  sim_run --boot emmc --image "$work/s512.img" -- true
  expect "an image another simulator serves" 1 "$work/s512.img is served by another simulator"
  stop "$spid"
  dev=$(losetup --find --show "$work/s512b.img")
  sim_run --boot emmc --image "$work/s512b.img" -- true
  losetup -d "$dev"
  expect "an image on a loop device" 1 "$work/s512b.img is already on $dev"
}

# A dead simulator's folder as SIGKILL of it and its watcher leaves it.
dead_sim() {  # name state-lines...
  local dir=$TMPDIR/gptl-sim.$gone.$1
  shift
  mkdir -p "$dir"
  printf '%s\n' "sim 1" "$@" >"$dir/state"
}

test_cleanup() {
  local i holder dev
  sleep 0 & gone=$!
  wait "$gone"
  for i in $(seq 30); do dead_sim "$i" "daemon $gone 1" "image - $work/nothing-$i.img"; done
  "$tools/gptl_sim" --cleanup 2>&1 | head -1 >/dev/null
  [ "${PIPESTATUS[0]}" = 0 ] || fail "--cleanup | head: exit ${PIPESTATUS[0]}"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "--cleanup | head left folders: $(find "$TMPDIR" -mindepth 1 -maxdepth 1 | head -3)"
  mkdir "/run/gptl-sim-tools.$gone.1"
  dead_sim vanished "daemon $gone 1" "tools /run/gptl-sim-tools.$gone.1"
  rc=0
  "$tools/gptl_sim" --cleanup >"$work/out" 2>"$work/err" || rc=$?
  expect "--cleanup of a vanished daemon" 0 "cleaned up after simulator $gone"
  ! grep -q "No such file" "$work/err" || fail "--cleanup: $(cat "$work/err")"
  [ ! -e "/run/gptl-sim-tools.$gone.1" ] || fail "--cleanup left a --user daemon's copies"
  # A loop device still open is only marked to go: not cleaned up.
  cp "$work/s512.img" "$work/held.img"
  dev=$(losetup --find --show "$work/held.img")
  bash -c 'exec 7<"$0"; sleep 30' "$dev" & holder=$!
  dead_sim held "image - $work/held.img"
  rc=0
  "$tools/gptl_sim" --cleanup >"$work/out" 2>"$work/err" || rc=$?
  expect "--cleanup of a held loop device" 1 "still attached after the detach: $dev"
  kill "$holder"
  wait "$holder" 2>/dev/null
  losetup -d "$dev" 2>/dev/null
  rm -rf "${TMPDIR:?}"/gptl-sim.*
}

test_quickstart() {
  local qs=$here/../../tools/quickstart.sh
  unset TROVIX_SOCKET_DIR
  rc=0
  bash "$qs" --no-build "$build" >"$work/out" 2>"$work/err" || rc=$?
  expect "quick start" 0 "every UFS transfer of the session went through SG_IO"
  rc=0
  GPTL_UFS_EMU_FAULT=errno:5@1 bash "$qs" --no-build "$build" >"$work/out" 2>"$work/err" || rc=$?
  expect "quick start with its transfers failing over" 1 "UFS transfer(s) fell back to the block node"
  export TROVIX_SOCKET_DIR=$work/sock
}

test_install() {
  local prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >"$work/out" 2>&1 || { fail "cmake --install: $(tail -3 "$work/out")"; return; }
  rc=0
  "$prefix/bin/gptl_sim" --listener-id "$id" -- gptl_client partition >"$work/out" 2>"$work/err" || rc=$?
  expect "the installed simulator" 0 "from another shell: TROVIX_SOCKET_DIR=$TROVIX_SOCKET_DIR $prefix/bin/gptl_client"
  grep -q "^cmd=0x404 .*status=0" "$work/out" || fail "the installed client: $(cat "$work/out")"
  [ -f "$prefix/include/gpt_listener.h" ] || fail "cmake --install: no header"
}

main() {
  mount -t tmpfs gptl-e2e-run /run || { fail "cannot mount a tmpfs on /run"; exit 1; }
  make_image "$work/s512.img" 512
  make_image "$work/s4096.img" 4096
  cp "$work/s512.img" "$work/s512b.img"
  cp "$work/s512.img" "$work/s512c.img"
  test_preload
  test_status_and_ids
  test_losetup_reason
  test_dev_nodes
  test_socket_dirs
  test_user
  test_daemon_options
  test_one_image
  test_cleanup
  test_quickstart
  test_install
  check_clean "simulator cases"
  umount /run
}

main
