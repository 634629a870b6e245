#!/bin/busybox sh
# shellcheck shell=dash
# /init of the power-cut check's guest (scripts/power-cut.sh), run by
# busybox as top-level sections. After the common start
# (tests/device/guest_common.sh: modules, shares, the UFS LU and the SD
# card, /dev as Android lays it out), runs the sessions one after the other:
# the daemon on the real disk, the workload client against it.
#
# Reads /results/sessions, "NAME ufs|emmc PLAN [hang]" lines (the host's
# pc_sessions writes them); "hang" stops the daemon after its 20th write: a
# listener that hangs partway through a session, a fault the host must see.
# Writes each session's output to /results/NAME.log (the host reads its
# "write_cache:" and "writes:" lines and the client's "shared buffer:"),
# its daemon's log to /results/NAME-daemon.log and "NAME STATUS" to
# /results/status, with the steps of tests/device/guest_common.sh.
# shellcheck source=SCRIPTDIR/../device/guest_common.sh
. /etc/guest_common.sh

# ---- the disks
guest_wait_disks 1
set -- /sys/block/sd*
lun=/dev/block/${1##*/}
guest_android_layout
# The SD card plays the eMMC: the kernel calls it SD, discovery wants MMC.
echo MMC >/run/mmc-type
guest_step disks

# ---- the sessions
export PATH="$ARM/tools:$ARM/tests/powercut:/bin" TROVIX_SOCKET_DIR=/run/trovix GPTL_LISTENER_ID=100
mkdir -p /run/trovix
session() {  # name kind plan [hang]
  name=$1 kind=$2 plan=$3 flag=${4:-}
  case $kind in
  ufs) disk=$lun target=$guest_ufshc ;;
  emmc)
    disk=/dev/block/mmcblk0 target=$guest_sdhci
    mount -o bind /run/mmc-type /sys/block/mmcblk0/device/type || return 2
    ;;
  *) return 2 ;;
  esac
  ln -sfn "$target" /dev/block/bootdevice
  # Whether the kernel sees a volatile cache, so which model the host applies.
  echo "write_cache: $(cat "/sys/block/${disk##*/}/queue/write_cache")"
  # Someone holds the disk open throughout, as a mounted partition does on a
  # phone: the kernel then keeps a closed node's dirty pages instead of
  # writing them at the last close, so only O_SYNC gets them to the disk.
  exec 8<"$disk"
  guest_start_daemon "/tmp/$name-daemon.log" || { tail -n 20 "/tmp/$name-daemon.log"; return 1; }
  if [ "$flag" = hang ]; then
    (
      while [ "$(grep -c 'Successfully write' "/tmp/$name-daemon.log")" -lt 20 ]; do sleep 0.1; done
      kill -STOP "$guest_daemon_pid"
    ) &
  fi
  rc=0
  timeout 1200 gptl_powercut_client "$plan" "$disk" || rc=$?
  guest_stop_daemon || rc=1
  exec 8<&-
  # Which path served the writes: the bsg node (SG_IO) or the block node.
  echo "writes: sg_io $(grep -c 'Successfully write .* to dev /dev/[0-9]' "/tmp/$name-daemon.log")" \
    "block $(grep -c 'Successfully write .* to dev /dev/block/' "/tmp/$name-daemon.log")" \
    "sg_io_refused $(grep -c 'ufs_bsg_write failed' "/tmp/$name-daemon.log")"
  [ $rc = 0 ] || tail -n 30 "/tmp/$name-daemon.log"
  cp "/tmp/$name-daemon.log" "/results/$name-daemon.log"
  [ "$kind" != emmc ] || umount /sys/block/mmcblk0/device/type
  return $rc
}
while read -r name kind plan flags; do
  guest_step "$name"
  session "$name" "$kind" "$plan" ${flags:+"$flags"} >"/results/$name.log" 2>&1
  echo "$name $?" >>/results/status
done </results/sessions

guest_step "done"
guest_off
