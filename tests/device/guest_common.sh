# shellcheck shell=dash
# Sourced by the guests' /init (tests/device/guest_init.sh and
# tests/powercut/guest_init.sh), run by busybox: the mounts, the modules of
# /etc/modules, the results share and the host's root (read-only, for the
# cross build and its arm64 libraries), the step lines the host follows, the
# wait for the disks, /dev laid out as Android's device manager does, and the
# daemon started and stopped. Its start runs as top-level sections, once,
# as an /init may (CONTRIBUTING.md, Shell).
#
# It reads /etc/device.conf (scripts/vm-image.sh writes it): ARM, the cross
# build. It sets for its caller:
#   ARM                the cross build, mounted at its own path
#   PATH, LD_LIBRARY_PATH, HOME
#   guest_ufshc, guest_sdhci   the platform directories of the UFS and the
#                      SD controller (guest_android_layout makes them)
#   guest_daemon_pid   the daemon's pid (guest_start_daemon)
# and writes /results/steps (how far the guest got) and /results/times
# (the guest's clock at each step).

# ---- start: busybox, the kernel's file systems, the host's configuration
/bin/busybox --install -s /bin
export PATH=/bin LD_LIBRARY_PATH=/opt/lib HOME=/tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
ln -s /proc/self/fd /dev/fd
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
# shellcheck source=/dev/null  # written by the host: ARM, the cross build
. /etc/device.conf

guest_off() {
  sync
  umount /results 2>/dev/null
  poweroff -f
}
guest_say() { echo "guest: $*" >/dev/console; }

# ---- modules and the results share
while read -r m; do
  insmod "/lib/modules/$m.ko" || guest_say "insmod $m failed"
done </etc/modules
mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288 results /results ||
  { guest_say "cannot mount the results share"; guest_off; }
guest_step() {
  echo "$1" >>/results/steps
  read -r up _ </proc/uptime
  echo "$1 $up" >>/results/times
  guest_say "$1"
}
read -r up _ </proc/uptime
echo "booted $up" >>/results/times
guest_step modules

# ---- the host's root and the cross build
mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288,ro host /host ||
  { guest_step "no host share"; guest_off; }
mkdir -p "$ARM"
mount -o bind "/host$ARM" "$ARM" || { guest_step "no cross build at $ARM"; guest_off; }
guest_step shares

guest_mmc_disks() {
  local d
  for d in /sys/block/mmc*; do [ -e "$d" ] && echo "${d##*/}"; done
}
# sd and mmc probe asynchronously: wait (bounded) until $1 disks have their
# bsg entry and the SD card its disk.
guest_wait_disks() {  # LUNs
  local want=$1 have d i=0
  while :; do
    have=0
    for d in /sys/block/sd*; do
      set -- "$d"/device/bsg/*
      [ -e "$1" ] && have=$((have + 1))
    done
    [ "$have" -ge "$want" ] && [ -e /sys/block/mmcblk0 ] && return 0
    i=$((i + 1))
    [ $i -lt 120 ] || { guest_step "disks: $have of $want LUNs, SD card $(guest_mmc_disks)"; guest_off; }
    sleep 0.5
  done
}

# The layout of an Android device: bootdevice links to the UFS controller's
# platform directory; block nodes under /dev/block; every bsg device (the
# UFS well-known LUs' among them) as /dev/H:C:T:L. Numbers come from sysfs.
guest_ufshc=/dev/block/platform/soc/1d84000.ufshc
guest_sdhci=/dev/block/platform/soc/8804000.sdhci
guest_android_layout() {
  local d e maj min
  mkdir -p "$guest_ufshc" "$guest_sdhci"
  ln -sfn "$guest_ufshc" /dev/block/bootdevice
  for d in /sys/block/sd* /sys/block/mmcblk*; do
    IFS=: read -r maj min <"$d/dev"
    mknod -m 600 "/dev/block/${d##*/}" b "$maj" "$min"
  done
  for e in /sys/class/bsg/*; do
    [ -e "$e/dev" ] || continue
    IFS=: read -r maj min <"$e/dev"
    mknod -m 600 "/dev/${e##*/}" c "$maj" "$min"
  done
}

# Starts gpt_listenerd as listener 100, its messages to $1, and waits
# (bounded) until it says it is ready; sets guest_daemon_pid. A daemon that
# does not get ready is ended, and the call fails.
guest_start_daemon() {  # log file
  local ready=""
  rm -f /tmp/ready
  mkfifo /tmp/ready
  gpt_listenerd --ready-fd 3 100 3>/tmp/ready 2>"$1" &
  guest_daemon_pid=$!
  # shellcheck disable=SC3045  # busybox's read has -t
  read -r -t 60 ready </tmp/ready
  [ "$ready" = READY ] && return 0
  echo "gpt_listenerd did not get ready"
  kill "$guest_daemon_pid"
  return 1
}

# The fields of each line of key $1 in the device tier's manifest, one line
# each (tests/device/manifest.h has the table of keys).
guest_manifest() {  # key
  sed -n "s/^$1 //p" /results/manifest
}

# Ends the daemon; fails when it exited with a status other than 0.
guest_stop_daemon() {
  kill -TERM "$guest_daemon_pid"
  wait "$guest_daemon_pid" || { echo "gpt_listenerd exited with status $?"; return 1; }
}
