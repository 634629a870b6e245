#!/usr/bin/env bash
# Device simulator: lays out an emulated boot storage (UFS or eMMC) in a
# private mount namespace and runs gpt_listenerd on it, with the UFS SCSI
# path emulated, until Ctrl-C or until a given command ends. Removes
# everything it set up on every exit.
set -euo pipefail

prog=gptl_sim
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

usage() {
  cat <<EOF
usage: $prog [options] [-- COMMAND [ARGS...]]

Builds an emulated boot storage in a private mount namespace (its own /dev
and /sys/block, disks on loop devices), starts gpt_listenerd on it and waits
until it is ready. With a COMMAND, runs it in the same namespace (the tools'
directory first in PATH, GPTL_LISTENER_ID and TROVIX_SOCKET_DIR set), then
stops the daemon and exits with the command's status. Without one, serves
until Ctrl-C or SIGTERM. Loop devices, mounts and temporary files are
removed on every exit. Needs root.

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
  -h, --help         this text

The secure side reaches the daemon from inside or outside the namespace:
  gptl_client --listener-id N lookup <type GUID>
EOF
}

die() { echo "$prog: $*" >&2; exit 1; }

parse_args() {
  boot=ufs sector_size="" listener_id=100 map_opt=() daemon="" preload="" images=() cmd=()
  while [ $# -gt 0 ]; do
    case $1 in
      --image) [ $# -ge 2 ] || die "--image needs a file (see --help)"; images+=("$2"); shift 2 ;;
      --boot) [ $# -ge 2 ] || die "--boot needs ufs or emmc"; boot=$2; shift 2 ;;
      --sector-size) [ $# -ge 2 ] || die "--sector-size needs 512 or 4096"; sector_size=$2; shift 2 ;;
      --listener-id) [ $# -ge 2 ] || die "--listener-id needs a number"; listener_id=$2; shift 2 ;;
      --map) map_opt=(--map); shift ;;
      --daemon) [ $# -ge 2 ] || die "--daemon needs a path"; daemon=$2; shift 2 ;;
      --preload) [ $# -ge 2 ] || die "--preload needs a path"; preload=$2; shift 2 ;;
      -h|--help) usage; exit 0 ;;
      --) shift; cmd=("$@"); break ;;
      *) die "unknown argument '$1' (see --help)" ;;
    esac
  done
}

check_args() {
  case $boot in ufs|emmc) ;; *) die "--boot must be ufs or emmc, not '$boot'" ;; esac
  [ -n "$sector_size" ] || { [ "$boot" = ufs ] && sector_size=4096 || sector_size=512; }
  case $sector_size in 512|4096) ;; *) die "--sector-size must be 512 or 4096, not '$sector_size'" ;; esac
  [[ $listener_id =~ ^[0-9]+$ ]] || die "--listener-id must be a number, not '$listener_id'"
  [ "$(id -u)" -eq 0 ] || die "needs root (loop devices and a private mount namespace); run it as root, e.g. with sudo"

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
  for t in losetup unshare mknod mount; do
    command -v "$t" >/dev/null || die "$t not found: install util-linux and coreutils"
  done
  if [ ${#images[@]} -eq 0 ]; then
    [[ $boot = ufs && $sector_size = 4096 ]] ||
      die "the built-in device is UFS with 4096-byte sectors; pass --image for other layouts"
    command -v sgdisk >/dev/null || die "sgdisk not found: apt-get install gdisk"
  fi
  [ ${#images[@]} -le 32 ] || die "at most 32 images (the library's disk limit)"
  local img size sig
  for img in "${images[@]}"; do
    [ -e "$img" ] || die "no such image: $img"
    [ -f "$img" ] || die "$img is not a regular file (give an image file)"
    size=$(stat -c %s "$img")
    [[ $((size % sector_size)) -eq 0 && $size -ge $((sector_size * 2)) ]] ||
      die "$img: $size bytes is not a whole number of $sector_size-byte sectors (at least 2)"
    sig=$(dd if="$img" bs=1 skip="$sector_size" count=8 2>/dev/null | tr -c 'A-Z ' . || true)
    [ "$sig" = "EFI PART" ] ||
      die "$img has no GPT header at LBA 1 for $sector_size-byte sectors (make one with sgdisk on a loop device of that block size, or pass the right --sector-size)"
  done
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
  local i l
  for i in "${sgdisk_pids[@]}"; do wait "$i" 2>/dev/null || true; done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null ||
      echo "$prog: could not unmount ${mounts[i]}" >&2
  done
  # Every loop device on an image we attached, found by its backing file:
  # a signal can come after losetup attached one and before it said which.
  local img
  for img in "${attaching[@]}"; do
    while read -r l; do
      case " $preexisting " in *" $l "*) continue ;; esac
      losetup -d "$l" 2>/dev/null || echo "$prog: could not detach $l" >&2
    done < <(losetup --noheadings --output NAME --associated "$img" 2>/dev/null)
  done
  [ -z "$tmp" ] || rm -rf "$tmp"
  exit "$rc"
}

attach() {  # image; sets dev to its loop device
  # Loop devices someone else has on the image are theirs: cleanup leaves them.
  preexisting+=" $(losetup --noheadings --output NAME --associated "$1" | tr '\n' ' ')"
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
  mounts+=("$1")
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

# Starts gpt_listenerd with the emulation and waits until it is ready.
start_daemon() {
  export GPTL_LISTENER_ID=$listener_id
  export PATH=$here:$PATH
  # Named in full, so that a client elsewhere can be pointed at this daemon
  # and not at another simulator's on the default directory.
  TROVIX_SOCKET_DIR=$(realpath -m "${TROVIX_SOCKET_DIR:-/run/trovix}")
  export TROVIX_SOCKET_DIR
  mkfifo "$tmp/ready"
  # The emulation is part of the namespace's device: the command (a second
  # daemon with --map-only, sgdisk, ...) gets it too. An instrumented program
  # would refuse a preload ahead of its sanitizer without the ASan option.
  if [ -n "$preload" ]; then
    export LD_PRELOAD=$preload GPTL_UFS_EMU=$emu
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
  fi
  # Its stdout too is status here: the command's stdout is the command's.
  "$daemon" --ready-fd 3 "${map_opt[@]}" "$listener_id" 3>"$tmp/ready" >&2 &
  daemon_pid=$!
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
  "${cmd[@]}" &
  cmd_pid=$!
  local rc=0 drc=0
  wait "$cmd_pid" || rc=$?
  cmd_pid=""
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || drc=$?
  daemon_pid=""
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
  # From the first line: a non-interactive bash that gets SIGINT while it
  # waits for a command that survives it (one that catches it) goes on as
  # if nothing happened, unless a trap is set.
  trap 'exit 130' INT
  trap 'exit 143' TERM
  parse_args "$@"
  check_args
  # Everything below runs in the private mount namespace: its mounts vanish
  # with it, whatever happens; loop devices and files are ours to remove. The
  # script runs again there with the same arguments.
  if [ -z "${GPTL_SIM_IN_NAMESPACE:-}" ]; then
    GPTL_SIM_IN_NAMESPACE=1 exec unshare --mount --propagation private -- \
      "$BASH" "${BASH_SOURCE[0]}" "$@"
  fi
  unset GPTL_SIM_IN_NAMESPACE
  local assumed=512
  [ "$boot" = emmc ] || assumed=4096
  if [ "$sector_size" != "$assumed" ]; then
    echo "$prog: warning: the library counts LBAs in $assumed-byte sectors on $boot; $sector_size-byte images will be misread (sizes and offsets off by $((sector_size > assumed ? sector_size / assumed : assumed / sector_size))x)" >&2
  fi

  # The traps come before anything is made, so that a signal at any moment
  # of start-up finds what to remove.
  tmp="" attaching=() preexisting="" mounts=() daemon_pid="" cmd_pid="" sgdisk_pids=()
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

  # Built-in device: four UFS LUNs with a phone-like layout.
  . "$here/ufs_layout.sh"
  make_disks
  make_dev
  make_sys_block
  start_daemon
  if [ ${#cmd[@]} -gt 0 ]; then run_command; fi
  serve
}

main "$@"
