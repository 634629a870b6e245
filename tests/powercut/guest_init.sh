#!/bin/busybox sh
# shellcheck shell=dash
# /init of the power-cut check's guest (scripts/power-cut.sh), run by
# busybox. After the common start (tests/device/guest_common.sh: modules,
# shares, the UFS LU and the SD card, /dev as Android lays it out), runs the
# sessions of /results/sessions ("NAME ufs|emmc PLAN [hang]" lines) one after
# the other: the daemon on the real disk, the workload client against it.
# Each session's output goes to /results/NAME.log, its status to
# /results/status. "hang" stops the daemon after its 20th write: a listener
# that hangs partway through a session, a fault the host must see.
# shellcheck source=SCRIPTDIR/../device/guest_common.sh
. /etc/guest_common.sh
wait_disks 1
set -- /sys/block/sd*
lun=/dev/block/${1##*/}
android_layout
# The SD card plays the eMMC: the kernel calls it SD, discovery wants MMC.
echo MMC >/run/mmc-type
step disks

export PATH="$ARM/tools:$ARM/tests/powercut:/bin" TROVIX_SOCKET_DIR=/run/trovix GPTL_LISTENER_ID=100
mkdir -p /run/trovix
session() {  # name kind plan [hang]
  name=$1 plan=$3
  case $2 in
  ufs) disk=$lun target=$ufshc ;;
  emmc)
    disk=/dev/block/mmcblk0 target=$sdhci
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
  start_daemon "/tmp/$name-daemon.log" || { tail -n 20 "/tmp/$name-daemon.log"; return 1; }
  if [ "${4:-}" = hang ]; then
    (
      while [ "$(grep -c 'Successfully write' "/tmp/$name-daemon.log")" -lt 20 ]; do sleep 0.1; done
      kill -STOP "$daemon_pid"
    ) &
  fi
  rc=0
  timeout 1200 gptl_powercut_client "$plan" "$disk" || rc=$?
  stop_daemon || rc=1
  exec 8<&-
  # Which path served the writes: the bsg node (SG_IO) or the block node.
  echo "writes: sg_io $(grep -c 'Successfully write .* to dev /dev/[0-9]' "/tmp/$name-daemon.log")" \
    "block $(grep -c 'Successfully write .* to dev /dev/block/' "/tmp/$name-daemon.log")" \
    "sg_io_refused $(grep -c 'ufs_bsg_write failed' "/tmp/$name-daemon.log")"
  [ $rc = 0 ] || tail -n 30 "/tmp/$name-daemon.log"
  cp "/tmp/$name-daemon.log" "/results/$name-daemon.log"
  [ "$2" != emmc ] || umount /sys/block/mmcblk0/device/type
  return $rc
}
while read -r name kind plan flags; do
  step "$name"
  session "$name" "$kind" "$plan" ${flags:+"$flags"} >"/results/$name.log" 2>&1
  echo "$name $?" >>/results/status
done </results/sessions

step "done"
off
