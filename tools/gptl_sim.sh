#!/usr/bin/env bash
# Device simulator: lays out an emulated boot storage (UFS or eMMC) in a
# private mount namespace and runs gpt_listenerd on it, with the UFS SCSI
# path emulated, until Ctrl-C or until a given command ends. Removes
# everything it set up on every exit.
set -euo pipefail

prog=gptl_sim
# Without a command substitution: the first process must not fork before
# its traps are set (see supervise).
here=${BASH_SOURCE[0]%/*}
[ "$here" != "${BASH_SOURCE[0]}" ] || here=.
[[ $here = /* ]] || here=$PWD/$here

usage() {
  cat <<EOF
usage: $prog [options] [-- COMMAND [ARGS...]]
       $prog --cleanup

Builds an emulated boot storage in a private mount namespace (its own /dev
and /sys/block, disks on loop devices), starts gpt_listenerd on it and waits
until it is ready. With a COMMAND, runs it in the same namespace (the tools'
directory first in PATH, GPTL_LISTENER_ID and TROVIX_SOCKET_DIR set), then
stops the daemon and exits with the command's status. Without one, serves
until Ctrl-C or SIGTERM. Loop devices, mounts and temporary files are
removed on every exit. Needs root.

Each simulator has a socket folder of its own, /run/trovix/gptl-sim.*
(removed, with /run/trovix if it made that and it is left empty), unless
TROVIX_SOCKET_DIR is set; it prints the line a client elsewhere needs. A
COMMAND that is gpt_listenerd --map-only or --check registers no listener,
and then no daemon is started for it.

options:
  --image FILE       a disk image with a GPT; repeat for more disks, which
                     become sda, sdb, ... (UFS) or mmcblk0, mmcblk1, ...
                     (eMMC) in this order. Writes go to the image itself.
                     Default: a built-in UFS device of four LUNs (sda..sdd)
                     with a phone-like layout of 38 partitions.
  --boot ufs|emmc    boot-device type (default ufs)
  --sector-size N    logical block size of the images, 512 or 4096 (default
                     4096 for UFS, 512 for eMMC, which is what the library
                     assumes for each)
  --listener-id N    listener id for the daemon (default 100)
  --map              let the daemon print the partition map at start
  --daemon PATH      gpt_listenerd to run (default: next to this script)
  --preload PATH     the UFS emulator's LD_PRELOAD library (default: found
                     in the build tree next to this script)
  --cleanup          after a simulator was killed with SIGKILL: stop its
                     daemon and command, detach its loop devices, remove its
                     temporary and socket folders (every dead simulator's of
                     this TMPDIR; running ones are left alone)
  -h, --help         this text

Exit status: the COMMAND's, or 130 on Ctrl-C, 143 on SIGTERM, 2 on bad
usage, 1 on any other failure.

The secure side reaches the daemon from inside or outside the namespace:
  gptl_client --listener-id N lookup <type GUID>
EOF
}

die() { echo "$prog: $*" >&2; exit 1; }
usage_error() { echo "$prog: $*" >&2; exit 2; }

# Runs the simulator proper as a child in a private mount namespace and
# stays its parent: Ctrl-C and SIGTERM come here and go on to it as a
# SIGTERM to it alone. A Ctrl-C that reached a bash while it waits for a
# command substitution is lost now and then (seen: one in eight), so this
# process forks nothing but the child, and the child, a background job,
# ignores SIGINT; a signal sent to one process is not lost. Should this
# process die, even of SIGKILL, the child gets SIGTERM all the same.
supervise() {
  # An explicit stdin: a background job's would be /dev/null.
  GPTL_SIM_IN_NAMESPACE=1 setpriv --pdeathsig TERM -- \
    unshare --mount --propagation private -- "$BASH" "${BASH_SOURCE[0]}" "$@" <&0 &
  child=$!
  [ -z "$sig" ] || kill -TERM "$child" 2>/dev/null || true
  local rc
  while :; do
    rc=0
    wait "$child" || rc=$?
    kill -0 "$child" 2>/dev/null || break  # else the wait was for a trap
  done
  case $sig in INT) exit 130 ;; TERM) exit 143 ;; esac
  exit "$rc"
}

# shellcheck disable=SC2317  # the INT and TERM traps run it
forward() {
  sig=$1
  [ -z "$child" ] || kill -TERM "$child" 2>/dev/null || true
}

parse_args() {
  boot=ufs sector_size="" listener_id=100 map_opt=() daemon="" preload="" images=() cmd=()
  cleanup_mode=""
  if [ "${1:-}" = --cleanup ]; then
    [ $# -eq 1 ] || usage_error "--cleanup takes no other arguments"
    cleanup_mode=1
    return
  fi
  while [ $# -gt 0 ]; do
    case $1 in
      --image) [ $# -ge 2 ] || usage_error "--image needs a file (see --help)"; images+=("$2"); shift 2 ;;
      --boot) [ $# -ge 2 ] || usage_error "--boot needs ufs or emmc"; boot=$2; shift 2 ;;
      --sector-size) [ $# -ge 2 ] || usage_error "--sector-size needs 512 or 4096"; sector_size=$2; shift 2 ;;
      --listener-id) [ $# -ge 2 ] || usage_error "--listener-id needs a number"; listener_id=$2; shift 2 ;;
      --map) map_opt=(--map); shift ;;
      --daemon) [ $# -ge 2 ] || usage_error "--daemon needs a path"; daemon=$2; shift 2 ;;
      --preload) [ $# -ge 2 ] || usage_error "--preload needs a path"; preload=$2; shift 2 ;;
      --cleanup) usage_error "--cleanup takes no other arguments" ;;
      -h|--help) usage; exit 0 ;;
      --) shift; cmd=("$@"); break ;;
      *) usage_error "unknown argument '$1' (see --help)" ;;
    esac
  done
}

check_args() {
  case $boot in ufs|emmc) ;; *) usage_error "--boot must be ufs or emmc, not '$boot'" ;; esac
  [ -n "$sector_size" ] || { [ "$boot" = ufs ] && sector_size=4096 || sector_size=512; }
  case $sector_size in 512|4096) ;; *) usage_error "--sector-size must be 512 or 4096, not '$sector_size'" ;; esac
  [[ $listener_id =~ ^[0-9]+$ ]] || usage_error "--listener-id must be a number, not '$listener_id'"
  [ "$EUID" -eq 0 ] || die "needs root (loop devices and a private mount namespace); run it as root, e.g. with sudo"

  [ -n "$daemon" ] || daemon=$here/gpt_listenerd
  [ -x "$daemon" ] || die "no daemon at $daemon: build it (cmake --build <dir>) or pass --daemon"
  if [ "$boot" = ufs ] && [ -z "$preload" ]; then
    # The build tree's emulator, or one installed beside this script.
    local p
    for p in "$here/../platform/ufs_emu/libgptl_ufs_emu_preload.so" \
      "$here/libgptl_ufs_emu_preload.so"; do
      [ -f "$p" ] && { preload=$p; break; }
    done
    [ -n "$preload" ] || die "UFS emulator library libgptl_ufs_emu_preload.so not found: build it (target gptl_ufs_emu_preload) or pass --preload"
  fi
  [ -z "$preload" ] || [ -f "$preload" ] || die "no preload library at $preload"
  [ -e /dev/loop-control ] ||
    die "no /dev/loop-control: load the loop module (modprobe loop); gptl_sim cannot run inside another gptl_sim"
  local t
  for t in losetup unshare setpriv mknod mount; do
    command -v "$t" >/dev/null || die "$t not found: install util-linux and coreutils"
  done
  if [ ${#images[@]} -eq 0 ]; then
    [[ $boot = ufs && $sector_size = 4096 ]] ||
      usage_error "the built-in device is UFS with 4096-byte sectors; pass --image for other layouts"
    command -v sgdisk >/dev/null || die "sgdisk not found: apt-get install gdisk"
  fi
  [ ${#images[@]} -le 32 ] || usage_error "at most 32 images (the library's disk limit)"
  local img size sig ident seen=" "
  for img in "${images[@]}"; do
    [ -e "$img" ] || usage_error "no such image: $img"
    [ -f "$img" ] || usage_error "$img is not a regular file (give an image file)"
    # One file on two loop devices would be two disks that overwrite each
    # other; a link or another path to it is the same file.
    ident=$(stat -L -c %d:%i "$img")
    case $seen in *" $ident "*) usage_error "$img is given twice (the same file as an earlier --image)" ;; esac
    seen+="$ident "
    size=$(stat -c %s "$img")
    [[ $((size % sector_size)) -eq 0 && $size -ge $((sector_size * 2)) ]] ||
      usage_error "$img: $size bytes is not a whole number of $sector_size-byte sectors (at least 2)"
    sig=$(dd if="$img" bs=1 skip="$sector_size" count=8 2>/dev/null | tr -c 'A-Z ' . || true)
    [ "$sig" = "EFI PART" ] ||
      usage_error "$img has no GPT header at LBA 1 for $sector_size-byte sectors (make one with sgdisk on a loop device of that block size, or pass the right --sector-size)"
  done
}

# What this run holds, one line each, for --cleanup after a SIGKILL.
note() { echo "$*" >>"$tmp/state"; }

# Sets start to the start time of process $1 (its identity with the pid).
proc_start() {
  local f
  start=""
  read -r -a f <"/proc/$1/stat" 2>/dev/null || return 1
  start=${f[21]}
}

# Whether process $1 is still the one that started at $2; a zombie is not
# (an orphan's may wait long for a reaper).
same_process() {
  local start f
  proc_start "$1" && [ "$start" = "$2" ] || return 1
  read -r -a f <"/proc/$1/stat" 2>/dev/null || return 1
  [ "${f[2]}" != Z ]
}

# Every loop device on the image but those it had before: a signal can come
# after losetup attached one and before it said which.
# No process substitution: /dev/fd may be gone with our /dev.
detach_image() {  # image preexisting-loop-devices
  local l list left i
  list=$(losetup --noheadings --output NAME --associated "$1" 2>/dev/null) || true
  for l in $list; do
    case " $2 " in *" $l "*) continue ;; esac
    losetup -d "$l" 2>/dev/null || echo "$prog: could not detach $l" >&2
  done
  # A device still open somewhere (a partition rescan, say) is only marked
  # to go when it is closed: wait, bounded, until it has gone.
  for ((i = 0; i < 40; i++)); do
    left=""
    list=$(losetup --noheadings --output NAME --associated "$1" 2>/dev/null) || true
    for l in $list; do
      case " $2 " in *" $l "*) ;; *) left+=" $l" ;; esac
    done
    [ -n "$left" ] || return 0
    sleep 0.05
  done
  echo "$prog: still attached after the detach:$left" >&2
}

# Our tmpfs mounts, found in the mount table rather than in a list: a
# signal can come after mount made one and before it was noted. The
# namespace is private, so every one there is ours; the last made goes first.
# shellcheck disable=SC2317  # cleanup, the EXIT trap, runs it
unmount_ours() {
  local src mnt rest all=() i
  while read -r src mnt rest; do
    [ "$src" != gptl-sim ] || all+=("$mnt")
  done </proc/self/mounts
  for ((i = ${#all[@]} - 1; i >= 0; i--)); do
    umount "${all[i]}" 2>/dev/null || umount -l "${all[i]}" 2>/dev/null ||
      echo "$prog: could not unmount ${all[i]}" >&2
  done
}

remove_sock_dir() {  # dir whether-we-made-/run/trovix
  rm -rf "$1"
  [ -z "$2" ] || rmdir /run/trovix 2>/dev/null || true
}

# shellcheck disable=SC2317  # the EXIT trap runs it
cleanup() {
  local rc=$?
  trap '' INT TERM
  if [ -n "$cmd_pid" ] && kill -0 "$cmd_pid" 2>/dev/null; then
    kill -TERM "$cmd_pid" 2>/dev/null || true
    wait "$cmd_pid" 2>/dev/null || true
  fi
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  # Every child, sgdisk's too: one still running at the signal would hold
  # its loop device past the detach.
  wait 2>/dev/null || true
  unmount_ours
  local img
  for img in "${attaching[@]}"; do detach_image "$img" "$preexisting"; done
  [ -z "$sock_dir" ] || remove_sock_dir "$sock_dir" "$run_made"
  [ -z "$tmp" ] || rm -rf "$tmp"
  exit "$rc"
}

# --cleanup: for every simulator of this TMPDIR that is gone (SIGKILL leaves
# its daemon serving, its loop devices, its folders), what its cleanup would
# have done, from the state it noted.
cleanup_dead() {
  [ "$EUID" -eq 0 ] || die "needs root (loop devices)"
  local d pid kind a b rest start found=0
  for d in "${TMPDIR:-/tmp}"/gptl-sim.*; do
    [ -d "$d" ] || continue
    pid=${d##*/gptl-sim.}
    pid=${pid%%.*}
    local sim_start="" procs=() imgs=() pres=() sdir="" made=""
    if [ -f "$d/state" ]; then
      while read -r kind a b rest; do
        case $kind in
          sim) sim_start=$a ;;
          daemon|cmd) procs+=("$a:$b") ;;
          image) [ "$a" != - ] || a=""; pres+=("${a//,/ }"); imgs+=("$b${rest:+ $rest}") ;;
          sockdir) sdir=$a ;;
          run_made) made=1 ;;
        esac
      done <"$d/state"
    fi
    if { [ -n "$sim_start" ] && same_process "$pid" "$sim_start"; } ||
      { [ -z "$sim_start" ] && kill -0 "$pid" 2>/dev/null; }; then
      echo "$prog: simulator $pid ($d) still runs: left alone" >&2
      continue
    fi
    found=1
    local p i
    for p in "${procs[@]}"; do
      same_process "${p%%:*}" "${p#*:}" || continue
      kill -TERM "${p%%:*}" 2>/dev/null || true
      for i in $(seq 50); do same_process "${p%%:*}" "${p#*:}" || break; sleep 0.1; done
      ! same_process "${p%%:*}" "${p#*:}" || kill -KILL "${p%%:*}" 2>/dev/null || true
      echo "$prog: stopped process ${p%%:*} of simulator $pid" >&2
    done
    for i in "${!imgs[@]}"; do detach_image "${imgs[i]}" "${pres[i]}"; done
    [ -z "$sdir" ] || remove_sock_dir "$sdir" "$made"
    rm -rf "$d"
    echo "$prog: cleaned up after simulator $pid: its loop devices, $d${sdir:+ and $sdir}" >&2
  done
  [ "$found" = 1 ] || echo "$prog: no dead simulator's files in ${TMPDIR:-/tmp}" >&2
}

attach() {  # image; sets dev to its loop device
  # Loop devices someone else has on the image are theirs: cleanup leaves them.
  local pre
  pre=$(losetup --noheadings --output NAME --associated "$1" | tr '\n' ' ')
  preexisting+=" $pre"
  pre=${pre% }
  pre=${pre// /,}
  local path
  path=$(realpath "$1")
  note image "${pre:--}" "$path"
  attaching+=("$1")
  dev=$(losetup --find --show -b "$sector_size" "$1") || die "losetup failed on $1 (is the loop module available?)"
}

# The disks on loop devices: the built-in device's LUNs made by sgdisk, or
# the given images; sets names, devs and majmin.
make_disks() {
  names=() devs=() majmin=()
  local name img i d
  if [ ${#images[@]} -eq 0 ]; then
    ufs_make_luns attach "$tmp" name ||
      { cat "$ufs_lu_log" >&2; die "sgdisk failed on ${ufs_lu_names[ufs_lu_failed]}"; }
    names=("${ufs_lu_names[@]}") devs=("${ufs_lu_devs[@]}")
    echo "$prog: built-in UFS device: ${names[*]} on ${devs[*]}, $(ufs_layout | grep -o ':[0-9]*:' | wc -l) partitions" >&2
  else
    local letters=abcdefghijklmnopqrstuvwxyz
    i=0
    for img in "${images[@]}"; do
      if [ "$boot" = ufs ]; then
        if [ $i -lt 26 ]; then name=sd${letters:i:1}; else name=sda${letters:i-26:1}; fi
      else
        name=mmcblk$i
      fi
      attach "$img"
      names+=("$name") devs+=("$dev")
      echo "$prog: $name: $img on $dev" >&2
      i=$((i + 1))
    done
  fi
  # The loop devices' queues are what the kernel would report for the disks.
  queues=()
  local q a
  for d in "${devs[@]}"; do
    majmin+=("$(stat -c '%Hr %Lr' "$d")")
    q=""
    for a in logical_block_size max_hw_sectors_kb max_segments; do
      q+="$a=$(cat "/sys/block/${d#/dev/}/queue/$a" 2>/dev/null) "
    done
    queues+=("$q")
  done
}

mount_tmpfs() {
  mount -t tmpfs -o mode=0755 gptl-sim "$1" || die "cannot mount a tmpfs on $1"
}

# /dev of our own: the few nodes programs need and the boot-device link; the
# disks' nodes come with /sys/block.
make_dev() {
  mount_tmpfs /dev
  mknod -m 666 /dev/null c 1 3
  mknod -m 666 /dev/zero c 1 5
  mknod -m 666 /dev/random c 1 8
  mknod -m 666 /dev/urandom c 1 9
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  mkdir -p /dev/shm /dev/block
  local controller
  if [ "$boot" = ufs ]; then
    controller=/dev/block/platform/soc/1d84000.ufshc
  else
    controller=/dev/block/platform/soc/7c4000.sdhci
  fi
  mkdir -p "$controller"
  ln -s "${controller#/dev/block/}" /dev/block/bootdevice
}

# /sys/block with an entry per disk, each disk's block node, and on UFS the
# emulated bsg nodes; sets emu, the emulator's list of them.
make_sys_block() {
  mount_tmpfs /sys/block
  emu=""
  local i name maj min entry other
  for i in "${!names[@]}"; do
    name=${names[i]}
    read -r maj min <<<"${majmin[i]}"
    mknod -m 600 "/dev/block/$name" b "$maj" "$min"
    mkdir -p "/sys/block/$name/device" "/sys/block/$name/queue"
    local attr
    for attr in ${queues[i]}; do
      [ -z "${attr#*=}" ] || echo "${attr#*=}" >"/sys/block/$name/queue/${attr%%=*}"
    done
    if [ "$boot" = ufs ]; then
      # The bsg node only has to exist: the emulator knows it by inode and
      # runs its SCSI commands against the disk's block node.
      entry=0:0:0:$i
      mkdir -p "/sys/block/$name/device/bsg/$entry"
      mknod -m 600 "/dev/$entry" c 1 3
      emu+=${emu:+,}/dev/$entry=/dev/block/$name:$sector_size
    else
      echo MMC >"/sys/block/$name/device/type"
    fi
  done
  # What else a phone's /sys/block shows; discovery must pass over it.
  for other in loop0 ram0 zram0 dm-0; do mkdir -p "/sys/block/$other"; done
}

# The socket folder of this simulator's own, unless TROVIX_SOCKET_DIR was
# set from outside: two simulators must not share a listener's socket.
make_sock_dir() {
  if [ -n "${TROVIX_SOCKET_DIR:-}" ]; then
    # Named in full, so that a client elsewhere can be pointed at it.
    TROVIX_SOCKET_DIR=$(realpath -m "$TROVIX_SOCKET_DIR")
    return
  fi
  if [ ! -d /run/trovix ]; then
    # The folder's mode lets a client of another user reach the socket.
    mkdir -m 755 /run/trovix 2>/dev/null && run_made=1 && note run_made
  fi
  local tries=0
  until sock_dir=/run/trovix/gptl-sim.$$.$RANDOM && note sockdir "$sock_dir" &&
    mkdir -m 755 "$sock_dir" 2>/dev/null; do
    sock_dir=""
    tries=$((tries + 1))
    [ $tries -lt 100 ] || die "cannot make a socket folder in /run/trovix"
  done
  TROVIX_SOCKET_DIR=$sock_dir
  echo "$prog: socket folder $sock_dir (set TROVIX_SOCKET_DIR to choose one)" >&2
}

# gpt_listenerd --map-only or --check as the COMMAND registers no listener:
# no daemon needs to serve, and none may keep the command from its own.
serves_nothing() {
  [ ${#cmd[@]} -gt 0 ] && [ "${cmd[0]##*/}" = gpt_listenerd ] || return 1
  local a
  for a in "${cmd[@]:1}"; do
    case $a in --map-only|--check) return 0 ;; esac
  done
  return 1
}

# The namespace's environment for the daemon and the command.
export_env() {
  export GPTL_LISTENER_ID=$listener_id
  export PATH=$here:$PATH
  # The emulation is part of the namespace's device: the command (a second
  # daemon with --map-only, sgdisk, ...) gets it too. An instrumented program
  # would refuse a preload ahead of its sanitizer without the ASan option.
  if [ -n "$preload" ]; then
    export LD_PRELOAD=$preload GPTL_UFS_EMU=$emu
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
  fi
}

# Starts gpt_listenerd with the emulation and waits until it is ready.
start_daemon() {
  make_sock_dir
  export TROVIX_SOCKET_DIR
  mkfifo "$tmp/ready"
  # Its stdout too is status here: the command's stdout is the command's.
  "$daemon" --ready-fd 3 "${map_opt[@]}" "$listener_id" 3>"$tmp/ready" >&2 &
  daemon_pid=$!
  proc_start "$daemon_pid" && note daemon "$daemon_pid" "$start"
  local ready="" rc=0
  read -r -t 60 ready <"$tmp/ready" || true
  if [ "$ready" != READY ]; then
    wait "$daemon_pid" || rc=$?
    daemon_pid=""
    die "gpt_listenerd did not become ready (exit status $rc); see its messages above"
  fi
  echo "$prog: ready: $boot boot device, disks ${names[*]}, listener $listener_id" >&2
  echo "$prog: from another shell: TROVIX_SOCKET_DIR=$TROVIX_SOCKET_DIR gptl_client --listener-id $listener_id lookup <type GUID>" >&2
}

# Runs the command, then stops the daemon; exits with the command's status.
run_command() {
  "${cmd[@]}" <&0 &
  cmd_pid=$!
  proc_start "$cmd_pid" && note cmd "$cmd_pid" "$start"
  local rc=0 drc=0
  wait "$cmd_pid" || rc=$?
  cmd_pid=""
  if [ -n "$daemon_pid" ]; then
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || drc=$?
    daemon_pid=""
  fi
  [ "$drc" -eq 0 ] || { echo "$prog: gpt_listenerd exited with status $drc" >&2; [ "$rc" -ne 0 ] || rc=1; }
  exit "$rc"
}

serve() {
  echo "$prog: serving until Ctrl-C" >&2
  local rc=0
  wait "$daemon_pid" || rc=$?
  daemon_pid=""
  echo "$prog: gpt_listenerd exited with status $rc" >&2
  exit "$rc"
}

main() {
  if [ -z "${GPTL_SIM_IN_NAMESPACE:-}" ]; then
    # The first process: it makes nothing and checks only what needs no
    # fork; the simulator proper runs again in a private mount namespace,
    # with the same arguments, where its mounts vanish with it whatever
    # happens and loop devices and files are its own to remove.
    child="" sig=""
    trap 'forward INT' INT
    trap 'forward TERM' TERM
    parse_args "$@"
    if [ -n "$cleanup_mode" ]; then
      trap - INT TERM
      cleanup_dead
      exit 0
    fi
    [ "$EUID" -eq 0 ] || die "needs root (loop devices and a private mount namespace); run it as root, e.g. with sudo"
    local t
    for t in unshare setpriv; do
      command -v "$t" >/dev/null || die "$t not found: install util-linux"
    done
    case $sig in INT) exit 130 ;; TERM) exit 143 ;; esac
    supervise "$@"
  fi
  trap 'exit 143' TERM
  trap 'exit 130' INT
  parse_args "$@"
  check_args
  unset GPTL_SIM_IN_NAMESPACE
  local assumed=512
  [ "$boot" = emmc ] || assumed=4096
  if [ "$sector_size" != "$assumed" ]; then
    echo "$prog: warning: the library counts LBAs in $assumed-byte sectors on $boot; $sector_size-byte images will be misread (sizes and offsets off by $((sector_size > assumed ? sector_size / assumed : assumed / sector_size))x)" >&2
  fi

  # The traps come before anything is made, so that a signal at any moment
  # of start-up finds what to remove.
  tmp="" attaching=() preexisting="" daemon_pid="" cmd_pid=""
  sock_dir="" run_made=""
  trap cleanup EXIT
  # The folder's name is recorded before mkdir makes it, so that a signal
  # between the two still finds it (mktemp names it only once it exists).
  # mkdir refuses a name that is taken; the pid keeps ours apart.
  local base=${TMPDIR:-/tmp}/gptl-sim.$$ tries=0
  until tmp=$base.$RANDOM$RANDOM && mkdir -m 700 "$tmp" 2>/dev/null; do
    tmp=""
    tries=$((tries + 1))
    [ $tries -lt 100 ] || die "cannot make a temporary folder in ${TMPDIR:-/tmp}"
  done
  local start
  proc_start $$ && note sim "$start"

  # Built-in device: four UFS LUNs with a phone-like layout.
  . "$here/ufs_layout.sh"
  make_disks
  make_dev
  make_sys_block
  export_env
  if serves_nothing; then
    echo "$prog: ready: $boot boot device, disks ${names[*]}; ${cmd[0]##*/} registers no listener: no daemon started" >&2
    run_command
  fi
  start_daemon
  if [ ${#cmd[@]} -gt 0 ]; then run_command; fi
  serve
}

main "$@"
