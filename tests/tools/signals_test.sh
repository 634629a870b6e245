#!/usr/bin/env bash
# The simulator under signals, as a table: SIGINT, SIGTERM and SIGHUP, to
# the simulator alone and to its process group, started as a foreground job
# (a group of its own, SIGINT at its default, as from a terminal) and as a
# background job of a script (SIGINT ignored, the script's group), at
# moments over start-up (densest early, where checks, the temporary folder
# and the watcher are made) and serving. Each must end with 128 + the signal
# and leave nothing: no loop device on its files, no file in its TMPDIR, no
# socket folder, no process (so no namespace, no mount). Then its daemon
# killed from outside (SIGKILL, SIGSEGV, SIGTERM), serving or under a
# command: status 1 and a line that says why. Runs in a mount namespace of
# its own with a tmpfs on /run, so that the machine's /run is left alone.
# usage: signals_test.sh TOOLS_DIR PRELOAD_LIBRARY
# Reads GPTL_SIGNALS_NS (set when it runs again in its namespace); sets
# nothing for a caller.
if [ -z "${GPTL_SIGNALS_NS:-}" ]; then
  GPTL_SIGNALS_NS=1 exec unshare --mount --propagation private -- bash "$0" "$@"
fi
. "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh" "$@"

# The launcher: fg puts the simulator in a group of its own; bg leaves it a
# background job of the launcher, in the launcher's group, SIGINT ignored.
# The launcher ignores the signals once the simulator runs, so that one sent
# to its group is the simulator's alone to act on.
write_launcher() {
  cat >"$work/launch.sh" <<'LAUNCH'
mode=$1 dir=$2; shift 2
[ "$mode" = bg ] || set -m
"$@" >/dev/null 2>"$dir/err" &
pid=$!
set +m
trap '' INT TERM HUP
echo "$pid" >"$dir/pid.tmp" && mv "$dir/pid.tmp" "$dir/pid"
rc=0
wait "$pid" || rc=$?
echo "$rc" >"$dir/rc"
LAUNCH
}

# Processes of the case, by its listener id in their command lines (the
# simulator, its watcher, the daemon, the command).
case_procs() {  # id
  local f line
  for f in /proc/[0-9]*/cmdline; do
    line=$(tr '\0' ' ' 2>/dev/null <"$f") || continue
    case " $line" in *" $1 "*|*"marker$1 "*) echo "${f#/proc/}" | cut -d/ -f1 ;; esac
  done
}

# Waits, bounded, for a line in the case's stderr.
await_line() {  # dir text

  for _ in $(seq 400); do
    grep -qF -- "$2" "$1/err" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# The checks after a case: its status and what it left. Verdicts go to
# DIR/fails, one line each.
verdict() {  # dir id want-rc what
  local d=$1 id=$2 want=$3 what=$4 rc left sock
  bad() { echo "$what: $*" >>"$d/fails"; }
  for _ in $(seq 400); do [ -s "$d/rc" ] && break; sleep 0.05; done
  rc=$(cat "$d/rc" 2>/dev/null)
  if [ -z "$rc" ]; then
    bad "still running 20 s after the signal: $(tr '\n' '|' <"$d/err")"
    kill -KILL "$(cat "$d/pid")" 2>/dev/null
    for left in $(case_procs "$id"); do kill -KILL "$left" 2>/dev/null; done
    return
  fi
  [ "$rc" = "$want" ] || bad "exit $rc, expected $want: $(tr '\n' '|' <"$d/err")"
  for _ in $(seq 60); do left=$(case_procs "$id"); [ -n "$left" ] || break; sleep 0.05; done
  local p
  for p in $left; do
    bad "process left: $(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline")"
    kill -KILL "$p" 2>/dev/null
  done
  ! losetup -a | grep -qF "$d/" || bad "loop device left: $(losetup -a | grep -F "$d/")"
  [ -z "$(ls -A "$d/tmp")" ] || bad "left in TMPDIR: $(ls -A "$d/tmp")"
  sock=$(sed -n 's/^gptl_sim: socket folder \([^ ]*\) .*/\1/p' "$d/err")
  [[ -z $sock || ! -e $sock ]] || bad "socket folder left: $sock"
  ! grep -qE "could not|still attached|line [0-9]+: " "$d/err" || bad "said: $(grep -E "could not|still attached|line [0-9]+: " "$d/err")"
  losetup -a | grep -F "$d/" | cut -d: -f1 | xargs -r -n1 losetup -d
}

# One row: a signal at a moment, to the simulator or its group, from a job.
row() {  # n sig target mode moment
  local n=$1 sig=$2 target=$3 mode=$4 moment=$5 d=$work/c$1 id=$((id + $1)) args=() spid blk cgt
  mkdir -p "$d/tmp"
  case $moment in start|ms5|daemon) cp "$work/own.img" "$d/own.img"; args=(--boot emmc --image "$d/own.img") ;; esac
  TMPDIR=$d/tmp setsid bash "$work/launch.sh" "$mode" "$d" \
    "$tools/gptl_sim" --listener-id "$id" --preload "$preload" "${args[@]}" &
  lpid=$!
  for _ in $(seq 400); do [ -s "$d/pid" ] && break; sleep 0.01; done
  spid=$(cat "$d/pid")
  # From the moment the simulator has taken its signals: before, a signal
  # is the program loader's, or the shell's that has not run it yet.
  for _ in $(seq 200); do
    blk=$(sed -n 's/^SigBlk:\t//p' "/proc/$spid/status" 2>/dev/null)
    cgt=$(sed -n 's/^SigCgt:\t//p' "/proc/$spid/status" 2>/dev/null)
    [[ -n $blk ]] && (( (0x$blk | 0x$cgt) & 2 )) && break
    sleep 0.005
  done
  case $moment in
    start) ;;
    ms5) sleep 0.005 ;;
    ms20) sleep 0.02 ;;
    ms100) sleep 0.1 ;;
    attached) await_line "$d" " on /dev/loop" || echo "$sig $target $mode $moment: never attached" >>"$d/fails" ;;
    daemon) await_line "$d" "socket folder" || echo "$sig $target $mode $moment: never made its socket folder" >>"$d/fails" ;;
    serving) await_line "$d" "serving until Ctrl-C" || echo "$sig $target $mode $moment: never served" >>"$d/fails" ;;
  esac
  if [ "$target" = process ]; then
    kill -"$sig" "$spid"
  elif [ "$mode" = fg ]; then
    kill -"$sig" -- "-$spid"
  else
    kill -"$sig" -- "-$lpid"
  fi
  verdict "$d" "$id" $((128 + $(kill -l "$sig"))) "$sig to the $target, $mode job, at $moment"
}

# The daemon killed from outside: serving, and under a command.
daemon_row() {  # n sig with-command
  local n=$1 sig=$2 d=$work/c$1 id=$((id + $1)) cmd=() p daemon="" what asan=${ASAN_OPTIONS:-}
  what="the daemon killed by SIG$sig"
  [ "$3" = no ] || what+=" under a command"
  mkdir -p "$d/tmp"
  cp "$work/own.img" "$d/own.img"
  [ "$3" = no ] || cmd=(-- bash -c 'sleep 60' "marker$id")
  # AddressSanitizer would take the SIGSEGV for a fault of its own and
  # abort; the row is about a daemon the signal kills.
  [ "$sig" != SEGV ] || asan="${asan:+$asan:}handle_segv=0"
  ASAN_OPTIONS=$asan TMPDIR=$d/tmp setsid bash "$work/launch.sh" fg "$d" \
    "$tools/gptl_sim" --listener-id "$id" --boot emmc --image "$d/own.img" "${cmd[@]}" &
  await_line "$d" "gptl_sim: ready:" || echo "daemon $sig: never ready" >>"$d/fails"
  for _ in $(seq 100); do
    for p in $(case_procs "$id"); do
      [ "$(cat "/proc/$p/comm" 2>/dev/null)" = gpt_listenerd ] && daemon=$p
    done
    [ -n "$daemon" ] && break
    sleep 0.02
  done
  [ -n "$daemon" ] && kill -"$sig" "$daemon" || echo "daemon $sig: no daemon found" >>"$d/fails"
  verdict "$d" "$id" 1 "$what"
  local want="gpt_listenerd was killed by SIG$sig \(signal [0-9]+\) while the session ran"
  [ "$sig" != TERM ] || want="gpt_listenerd exited with status 0 while the session ran"
  grep -qE "$want" "$d/err" || echo "$what: no '$want': $(tr '\n' '|' <"$d/err")" >>"$d/fails"
}

main() {
  mount -t tmpfs gptl-e2e-run /run || { fail "cannot mount a tmpfs on /run"; exit 1; }
  unset TROVIX_SOCKET_DIR
  local started=$SECONDS n=0 jobs=0 moment sig target mode with rows d line
  truncate -s 8M "$work/own.img"
  sgdisk -o -n 1:0:+1M -t 1:a004 -c 1:misc "$work/own.img" >/dev/null
  write_launcher
  for moment in start ms5 ms20 ms100 attached daemon serving; do
    for sig in INT TERM HUP; do
      for target in process group; do
        for mode in fg bg; do
          n=$((n + 1))
          row "$n" "$sig" "$target" "$mode" "$moment" &
          jobs=$((jobs + 1))
          [ $((jobs % 4)) -ne 0 ] || wait
        done
      done
    done
  done
  for sig in KILL SEGV TERM; do
    for with in no yes; do
      n=$((n + 1))
      daemon_row "$n" "$sig" "$with" &
      jobs=$((jobs + 1))
      [ $((jobs % 4)) -ne 0 ] || wait
    done
  done
  wait
  rows=0
  for d in "$work"/c*; do
    rows=$((rows + 1))
    [ ! -s "$d/fails" ] || while read -r line; do fail "$line"; done <"$d/fails"
  done
  [ "$rows" = "$n" ] || fail "ran $rows rows of $n"
  [ ! -e /run/trovix ] || fail "/run/trovix left: $(ls -A /run/trovix)"
  echo "signal table: $n rows, $failures failure(s), $((SECONDS - started)) s"
  umount /run
}

main
