#!/bin/busybox sh
# /init of the power-cut check's guest (scripts/power-cut.sh), run by
# busybox. Loads the modules, mounts the host's root (read-only) and the
# results share, waits for the UFS-like LUN and the SD card, lays out /dev as
# Android's device manager does, then runs the sessions of
# /results/sessions ("NAME ufs|emmc PLAN" lines) one after the other: the
# daemon on the real disk, the workload client against it. Each session's
# output goes to /results/NAME.log, its status to /results/status.
/bin/busybox --install -s /bin
export PATH=/bin LD_LIBRARY_PATH=/opt/lib HOME=/tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
. /etc/device.conf

off() {
  umount /results 2>/dev/null
  poweroff -f
}
say() { echo "guest: $*" >/dev/console; }

for m in $(cat /etc/modules); do
  insmod "/lib/modules/$m.ko" || say "insmod $m failed"
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288 results /results ||
  { say "cannot mount the results share"; off; }
step() {
  read -r up _ </proc/uptime
  echo "$1 $up" >>/results/steps
  say "$1"
}
step modules
mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288,ro host /host ||
  { step "no host share"; off; }
mkdir -p "$ARM"
mount -o bind "/host$ARM" "$ARM" || { step "no cross build at $ARM"; off; }

# sd and mmc probe asynchronously: wait (bounded) for the LUN's disk and bsg
# entry and for the SD card.
i=0
while :; do
  set -- /sys/block/sd*/device/bsg/*
  [ -e "$1" ] && [ -e /sys/block/mmcblk0 ] && break
  i=$((i + 1))
  [ $i -lt 120 ] || { step "disks: $(ls /sys/block | tr '\n' ' ')"; off; }
  sleep 0.5
done

ufshc=/dev/block/platform/soc/1d84000.ufshc
sdhci=/dev/block/platform/soc/8804000.sdhci
mkdir -p "$ufshc" "$sdhci"
for d in /sys/block/sd* /sys/block/mmcblk0; do
  n=${d##*/}
  IFS=: read -r maj min <"$d/dev"
  mknod -m 600 "/dev/block/$n" b "$maj" "$min"
  for e in "$d"/device/bsg/*; do
    [ -e "$e" ] || continue
    b=${e##*/}
    IFS=: read -r maj min <"/sys/class/bsg/$b/dev"
    mknod -m 600 "/dev/$b" c "$maj" "$min"
  done
done
set -- /sys/block/sd*
lun=/dev/block/${1##*/}
# The SD card plays the eMMC: the kernel calls it SD, discovery wants MMC.
echo MMC >/run/mmc-type
step disks

export PATH="$ARM/tools:$ARM/tests/powercut:/bin" TROVIX_SOCKET_DIR=/run/trovix GPTL_LISTENER_ID=100
mkdir -p /run/trovix
session() {  # name kind plan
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
  rm -f /tmp/ready
  mkfifo /tmp/ready
  gpt_listenerd --ready-fd 3 100 3>/tmp/ready 2>"/tmp/$name-daemon.log" &
  pid=$!
  ready=""
  read -r -t 60 ready </tmp/ready
  if [ "$ready" != READY ]; then
    echo "gpt_listenerd did not get ready"
    tail -n 20 "/tmp/$name-daemon.log"
    kill "$pid"
    return 1
  fi
  rc=0
  timeout 1200 gptl_powercut_client "$plan" "$disk" || rc=$?
  kill -TERM "$pid"
  wait "$pid" || { echo "gpt_listenerd exited with status $?"; rc=1; }
  exec 8<&-
  # Which path served the writes: the bsg node (SG_IO) or the block node.
  echo "writes: sg_io $(grep -c 'Successfully write .* to dev /dev/[0-9]' "/tmp/$name-daemon.log")" \
    "block $(grep -c 'Successfully write .* to dev /dev/block/' "/tmp/$name-daemon.log")" \
    "sg_io_refused $(grep -c 'ufs_bsg_write failed' "/tmp/$name-daemon.log")"
  [ $rc = 0 ] || tail -n 30 "/tmp/$name-daemon.log"
  [ "$2" != emmc ] || umount /sys/block/mmcblk0/device/type
  return $rc
}
while read -r name kind plan; do
  step "$name"
  session "$name" "$kind" "$plan" >"/results/$name.log" 2>&1
  echo "$name $?" >>/results/status
done </results/sessions

step done
off
