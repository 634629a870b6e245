#!/usr/bin/env bash
# The device tier: boots Debian's arm64 kernel in qemu-system-aarch64 (TCG)
# with four UFS-like LUNs on virtio-scsi (4096-byte blocks, the simulator's
# phone layout made here with sgdisk), lays out /dev as Android's device
# manager would, and runs the cross build's device test, the daemon with the
# quick start's session and the cases qemu-user cannot run, against the
# kernel's own sd, bsg and sysfs. Afterwards every image is compared with
# what the guest wrote. One line per stage, a summary at the end; non-zero
# exit on any failure or timeout. Needs root (loop devices, packages).
#
#   scripts/device-vm.sh [build root]   (default $GPTL_BUILD_ROOT or build)
#
# Uses the cross build in <build root>/arm64 (scripts/cross-aarch64.sh) and
# caches the kernel and busybox packages in <build root>/device-cache.
# GPTL_DEVICE_TIMEOUT bounds the guest's run in seconds (default 540);
# GPTL_DEVICE_KEEP=1 keeps the temporary directory (images, the guest's
# results). The guest's console ends up in <build root>/device-console.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
. tools/ufs_layout.sh
. scripts/device-common.sh

prog=device-vm
root=${1:-${GPTL_BUILD_ROOT:-build}}
limit=${GPTL_DEVICE_TIMEOUT:-540}
[ "$(id -u)" -eq 0 ] || die "needs root (loop devices for 4096-byte GPTs, packages)"
[[ $limit =~ ^[0-9]+$ ]] || die "GPTL_DEVICE_TIMEOUT must be a number of seconds, not '$limit'"
arm=$(realpath -m "$root/arm64")
cache=$root/device-cache
for f in libgpt_listener.so tools/gpt_listenerd tools/gptl_client tools/gptl_demo \
  tests/device/gptl_device_tests; do
  [ -e "$arm/$f" ] || die "no $arm/$f: run scripts/cross-aarch64.sh $root first"
done
case $arm in /|/proc*|/sys*|/dev*|/host*|/results*) die "the cross build may not live under $arm" ;; esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/gptl-device.XXXXXX")
loops=() qemu_pid=""
cleanup() {
  local rc=$? l
  trap '' INT TERM
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill -KILL "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  for l in "${loops[@]}"; do
    losetup -d "$l" 2>/dev/null || echo "$prog: could not detach $l" >&2
  done
  [ ! -f "$tmp/console.log" ] || cp "$tmp/console.log" "$root/device-console.log" 2>/dev/null || true
  [ -z "${GPTL_DEVICE_KEEP:-}" ] && rm -rf "$tmp" || echo "$prog: kept $tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------------------
stage packages "qemu-system-arm, cpio, gdisk; arm64 kernel, busybox and bash packages"
ensure_packages qemu-system-arm cpio gdisk util-linux || die "could not install the host packages"
[ -e /dev/kvm ] && echo "   /dev/kvm exists, but it cannot run an arm64 guest on $(uname -m): TCG"
dpkg --print-foreign-architectures | grep -qx arm64 ||
  die "arm64 is not a dpkg architecture here: run scripts/cross-aarch64.sh first"
pkgs=$tmp/pkgs
fetch_guest_base "$pkgs"
printf '   %s\n' "${versions[@]}"

# ---------------------------------------------------------------------------
stage initramfs "busybox, the modules and their dependencies, the guest's init"
module_order "$moddir" virtio_pci virtio_scsi sd_mod 9pnet_virtio 9p loop sdhci_pci
ird=$tmp/initramfs
initramfs_base "$ird" "$arm" "$pkgs"
cp tests/device/guest_init.sh "$ird/init"
cp tests/device/guest_suite.sh "$ird/etc/guest_suite.sh"
chmod 755 "$ird/init"
pack_initramfs "$ird" "$tmp/initrd.gz"
echo "   ${#order[@]} modules: ${order[*]}"

# ---------------------------------------------------------------------------
stage images "four LUNs of 4096-byte blocks with sgdisk, a read-only one, an SD card"
img=$tmp/img
results=$tmp/results
mkdir -p "$img" "$results/runs"
luns=()
manifest=$results/manifest
: >"$manifest"
lun=0
sgpids=()
while read -r name kib parts; do
  f=$img/lun$lun.img
  truncate -s "$((kib * 1024))" "$f"
  dev=$(losetup --find --show -b 4096 "$f") || die "losetup -b 4096 failed on $f"
  loops+=("$dev")
  # shellcheck disable=SC2086  # one word per partition
  ufs_sgdisk_args $parts
  # sgdisk waits a second for the kernel after writing; run them together.
  sgdisk "${sgdisk_args[@]}" "$dev" >"$tmp/sgdisk-$lun.log" 2>&1 &
  sgpids+=($!)
  luns+=("$dev:$part_count:$name")
  echo "disk $lun $name $((kib / 4))" >>"$manifest"
  lun=$((lun + 1))
done < <(ufs_layout)
for i in "${!sgpids[@]}"; do
  wait "${sgpids[i]}" || { cat "$tmp/sgdisk-$i.log" >&2; die "sgdisk failed on LUN $i"; }
done
# What sgdisk reports of every partition is what the guest's lookups must find.
for i in "${!luns[@]}"; do
  IFS=: read -r dev n name <<<"${luns[i]}"
  for k in $(seq 1 "$n"); do
    sgdisk -i "$k" "$dev" >"$tmp/info" 2>&1 || { cat "$tmp/info" >&2; die "sgdisk -i $k failed on LUN $i"; }
    type=$(sed -n 's/^Partition GUID code: \([0-9A-F-]*\).*/\1/p' "$tmp/info")
    first=$(sed -n 's/^First sector: \([0-9]*\).*/\1/p' "$tmp/info")
    last=$(sed -n 's/^Last sector: \([0-9]*\).*/\1/p' "$tmp/info")
    pname=$(sed -n "s/^Partition name: '\(.*\)'$/\1/p" "$tmp/info")
    [ -n "$type" ] && [ -n "$first" ] && [ -n "$last" ] && [ -n "$pname" ] ||
      { cat "$tmp/info" >&2; die "cannot parse sgdisk -i $k of LUN $i"; }
    echo "part $i $k $type $first $last $pname" >>"$manifest"
  done
done
for l in "${loops[@]}"; do losetup -d "$l" || die "could not detach $l"; done
loops=()
# LUN 1 (xbl_a) is attached read-only; LUN 2 (xbl_b) answers reads of one
# block inside xbl_b with an error; 512 sectors of 512 bytes (64 blocks) is
# the queue limit, so 128 blocks, the most one request can carry, exceed it.
ro_lun=1 bad_lun=2 max_sectors=512
bad_lba=$(awk -v l=$bad_lun '$1 == "part" && $2 == l && $3 == 1 { print $5 + 100 }' "$manifest")
{ echo "readonly $ro_lun"; echo "bad $bad_lun $bad_lba"; echo "max_sectors $max_sectors"; } >>"$manifest"
printf '[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "%d"\nonce = "off"\n' \
  $((bad_lba * 8)) >"$tmp/blkdebug.conf"
# An SD card on sdhci-pci with a GPT of its own: the one mmc disk, which
# eMMC discovery must pass over.
truncate -s 16M "$img/sd.img"
sgdisk -o -n 1:0:+4M -t 1:a004 -c 1:misc "$img/sd.img" >"$tmp/sgdisk-sd.log" 2>&1 ||
  { cat "$tmp/sgdisk-sd.log" >&2; die "sgdisk failed on the SD card image"; }
for f in "$img"/*.img; do cp --sparse=always "$f" "$f.orig"; done
echo "   $(grep -c '^part' "$manifest") partitions on ${#luns[@]} LUNs; read-only LUN $ro_lun, read error at LUN $bad_lun LBA $bad_lba, max_sectors $max_sectors"

# ---------------------------------------------------------------------------
stage boot "qemu-system-aarch64 -M virt, TCG, bounded at ${limit}s"
hd=logical_block_size=4096,physical_block_size=4096
qemu=(qemu-system-aarch64 -M virt -cpu max -smp 2 -m 1024 -accel tcg
  -display none -monitor none -serial "file:$tmp/console.log" -no-reboot -nic none
  -kernel "$vmlinuz" -initrd "$tmp/initrd.gz"
  -append "console=ttyAMA0 panic=-1 rdinit=/init loglevel=4"
  -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on
  -virtfs "local,path=$results,mount_tag=results,security_model=none"
  -device "virtio-scsi-pci,id=scsi0,max_sectors=$max_sectors")
for i in "${!luns[@]}"; do
  drive="if=none,id=lun$i,format=raw,cache=writeback"
  if [ "$i" = "$bad_lun" ]; then
    drive+=",file=blkdebug:$tmp/blkdebug.conf:$img/lun$i.img"
  else
    drive+=",file=$img/lun$i.img"
  fi
  [ "$i" != "$ro_lun" ] || drive+=",readonly=on"
  qemu+=(-drive "$drive" -device "scsi-hd,bus=scsi0.0,channel=0,scsi-id=0,lun=$i,drive=lun$i,$hd")
done
qemu+=(-device sdhci-pci -drive "if=none,id=sdcard,format=raw,file=$img/sd.img" -device sd-card,drive=sdcard)
console_copy=$root/device-console.log
run_qemu_bounded "$limit" "$tmp/console.log" "$results/steps"
if ! grep -qx done "$results/steps" 2>/dev/null; then
  console_tail "$tmp/console.log"
  die "the guest stopped before its init finished (last guest step: $(tail -n 1 "$results/steps" 2>/dev/null || echo none))"
fi
# The guest's clock at the start of each step, and so how long each took.
echo "   guest clock: $(awk 'NR == 1 { printf "init at %.0fs", $2 } NR > 2 { printf ", %s %.0fs", name, $2 - t }
  NR > 1 { name = $1; t = $2 } END { printf ", %s at %.0fs", name, t }' "$results/times")"

# ---------------------------------------------------------------------------
stage results "the guest's test runs"
failed=()
while read -r what rc; do
  echo "   $what: exit $rc"
  if [ "$rc" != 0 ]; then
    failed+=("$what")
    echo "---- $what (guest output)"
    sed 's/^/  | /' "$results/$what.log" 2>/dev/null | tail -n 200
  fi
done <"$results/status"
for want in device_test session suite; do
  grep -q "^$want " "$results/status" || die "the guest reported no $want run"
done
[ ${#failed[@]} -eq 0 ] || die "failed in the guest: ${failed[*]}"
# The session went through the UFS path: the daemon's log shows the bsg
# nodes serving its read and write, and no fallback.
log=$results/daemon.log
grep -q "read-back matches what was written" "$results/session.log" || die "session: no read-back match"
grep -q "Successfully read 4096 bytes from dev /dev/0:0:0:" "$log" || die "session: no UFS read in the daemon's log"
grep -q "Successfully write 4096 bytes to dev /dev/0:0:0:" "$log" || die "session: no UFS write in the daemon's log"
! grep -q "fallback to try block device" "$log" || die "session: a transfer fell back to the block node"
grep "gpt_ufs_bsg" "$log" | sed -n '1p;$p' | sed 's/^/   session log: /'

# ---------------------------------------------------------------------------
stage compare "each image against its original plus the runs the guest wrote"
nruns=0
while read -r lun offset length file; do
  [ -f "$results/runs/$file" ] && [ "$(stat -c %s "$results/runs/$file")" = "$length" ] ||
    die "run $file of LUN $lun is missing or not $length bytes"
  dd if="$results/runs/$file" of="$img/lun$lun.img.orig" bs=4096 seek=$((offset / 4096)) \
    conv=notrunc status=none
  nruns=$((nruns + 1))
done < <(cat "$results/runs/index" 2>/dev/null)
[ "$nruns" -gt 0 ] || die "the device test recorded no written runs"
for f in "$img"/*.img; do
  cmp "$f" "$f.orig" >"$tmp/cmp" 2>&1 ||
    die "$(basename "$f") differs from its original with the guest's runs applied: $(cat "$tmp/cmp")"
done
echo "   $nruns runs; every image holds exactly them"

stage end
echo "== device: summary: ${summary[*]}; total $SECONDS s; $(grep -c . "$results/status") guest runs passed"
