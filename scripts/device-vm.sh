#!/usr/bin/env bash
# The device tier: boots Debian's arm64 kernels in qemu-system-aarch64 (TCG)
# on three machines and runs the cross build on each, against the kernel's
# own sd, bsg, MMC and sysfs:
#
#   virtio   kernel 6.1, QEMU 7.2: four LUNs on virtio-scsi, with the faults
#            QEMU can inject there (a read-only LUN, a blkdebug read error, a
#            small queue limit) and an SD card that is no boot disk;
#   ufs      kernel 6.12 (backports), QEMU 10 (backports): the same LUNs on
#            QEMU's UFS host controller under Linux's UFS driver (ufshcd),
#            with the same faults and host and LU resets, the daemon also as
#            its own user, and the SD card bind-mounted to read MMC, so that
#            the eMMC path runs on the real MMC block stack; the tools end to
#            end; then SELinux enforced: the platform's policy with the kit
#            (examples/sepolicy) and the daemon in its domain, and the two
#            faults the machine must catch;
#   ufs16k   the same UFS machine on the kernel's arm64-16k flavour.
#
# Each guest lays out /dev as Android's device manager would and runs the
# device test, the daemon with the quick start's session and the cases
# qemu-user cannot run; afterwards every image is compared with what the
# guest wrote. The machines boot side by side (each keeps about one core
# busy). One line per stage, each machine's time and a summary at the end;
# non-zero exit on any failure or timeout. Needs root (loop devices,
# packages, mount namespaces).
#
#   scripts/device-vm.sh [build root]   (default $GPTL_BUILD_ROOT or build)
#   scripts/device-vm.sh --machine NAME [build root]   (one machine)
#
# Uses the cross build in <build root>/arm64 (scripts/cross-aarch64.sh),
# caches the release's packages in <build root>/device-cache and the
# backports' (QEMU 10, the 6.12 kernels) in <build root>/backports.
# GPTL_DEVICE_TIMEOUT bounds each guest's run in seconds (default 540);
# GPTL_DEVICE_JOBS the machines run at once (default: all, one on one core);
# GPTL_DEVICE_CPU the guests' -cpu (default max,pauth-impdef=on);
# GPTL_DEVICE_KEEP=1 keeps the temporary directories (images, results).
# GPTL_PLATFORM_SEPOLICY names the platform's system/sepolicy folder for the
# machine that enforces (unset: that part is skipped with one line; under
# CI=true it fails); scripts/sepolicy-lib.sh compiles it. A
# machine's console ends up in <build root>/device-NAME-console.log, its
# stage lines in <build root>/device-NAME.log.
#
# An entry script: it reads from its caller only the arguments and the
# GPTL_ variables above, and sets nothing for it. For the files it sources
# it sets prog, stage_prefix, tmp, cache, qemu[] and cleanup_hook. Its
# functions share, set in main unless another function is named:
#   all_machines[], machine_*[], guest_tools[]   the machines
#       (dv_machine_table)
#   root, arm, cache, backports, limit   the run's settings
#   machine   the machine this process runs ("" in dv_run_all)
#   running[], started[], took[], status[]   the machines under way and
#       done (dv_run_all, dv_reap)
#   pkgs, tools_e2e, ird   the guest's packages unpacked, whether the tools
#       run end to end, the initramfs folder (dv_machine_packages,
#       dv_machine_initramfs)
#   img, results, manifest, luns[], image_of[], first_of[], part_count[]
#       the images, the results share, the manifest (tests/device/manifest.h
#       has its table; dv_manifest writes it), the LUNs' loop devices, the
#       image of each disk the guest names, the first sector of each LUN's
#       partition ("LUN:INDEX") and the partitions of each manifest key
#       (dv_machine_images, dv_parts_of)
#   ro_lun, bad_lun, bad_lba, max_sectors   the faults and the queue limit
#       (dv_machine_hardware)
#   selinux_domain, selinux_bsg, selinux_hash, kernel_args   the enforced
#       domain ("" where nothing is enforced), the kit's bsg node type, the
#       compiled policy's sha256, the guest kernel's added arguments
#       (dv_machine_selinux)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
. scripts/vm-lib.sh
. scripts/sepolicy-lib.sh
. tools/ufs_layout.sh

# The machines. host: the LUNs' controller; flavour: the backports' kernel
# (none: the release's kernel and QEMU); sd: what the SD card reads as (MMC:
# the eMMC path runs on it); tools: whether the tools run end to end there;
# faults: LUN 1 read-only and a read error in LUN 2; user: the daemon also
# runs as the example service's user, on the example's node modes;
# selinux: the daemon's domain in the kit, where the guest enforces the
# platform's policy with it.
dv_machine_table() {
  all_machines=(virtio ufs ufs16k)
  declare -gA machine_what=(
    [virtio]="kernel 6.1, QEMU 7.2, virtio-scsi"
    [ufs]="kernel 6.12, QEMU 10, Linux's UFS driver, 4 KiB pages"
    [ufs16k]="kernel 6.12 arm64-16k, QEMU 10, Linux's UFS driver, 16 KiB pages")
  declare -gA machine_host=([virtio]=virtio-scsi [ufs]=ufs [ufs16k]=ufs)
  declare -gA machine_flavour=([virtio]="" [ufs]=arm64 [ufs16k]=arm64-16k)
  declare -gA machine_sd=([virtio]=SD [ufs]=MMC [ufs16k]=SD)
  declare -gA machine_page=([virtio]=4096 [ufs]=4096 [ufs16k]=16384)
  declare -gA machine_filter=(
    [virtio]="DeviceTest.*:VirtioScsi.*:KernelSgIo.*:Pages.*"
    [ufs]="DeviceTest.*:UfsDriver.*:KernelSgIoUfs.*:MmcStack.*:Pages.*:UfsFaults.*:UfsListenerUser.*"
    [ufs16k]="DeviceTest.*:UfsDriver.*:KernelSgIoUfs.*:Pages.*")
  declare -gA machine_suite=([virtio]="" [ufs]="" [ufs16k]=trovix/trovix_tests)
  declare -gA machine_tools=([virtio]="" [ufs]=1 [ufs16k]="")
  declare -gA machine_faults=([virtio]=1 [ufs]=1 [ufs16k]="")
  declare -gA machine_user=([virtio]="" [ufs]=1 [ufs16k]="")
  declare -gA machine_selinux=([virtio]="" [ufs]=gpt_listenerd [ufs16k]="")

  # What the tools end to end need in the guest: gdisk, util-linux and
  # coreutils of the release's arm64 packages, and the libraries they load
  # that the host's arm64 multiarch does not have.
  guest_tools=(gdisk libpopt0 libuuid1 libncursesw6 util-linux mount libblkid1 libmount1
    libsmartcols1 libselinux1 libpcre2-8-0 libcap-ng0 libudev1 libsystemd0 libcap2 libgcrypt20
    libgpg-error0 liblz4-1 liblzma5 libzstd1 coreutils libacl1 libattr1 libgmp10)
}

main() {
  prog=device-vm
  dv_machine_table
  machine=""
  local only=""
  if [ "${1:-}" = --machine ]; then
    only=${2:-}
    shift 2 || true
    [[ " ${all_machines[*]} " == *" $only "* ]] || die "--machine takes one of: ${all_machines[*]}"
  fi
  root=${1:-${GPTL_BUILD_ROOT:-build}}
  limit=${GPTL_DEVICE_TIMEOUT:-540}
  [ "$(id -u)" -eq 0 ] || die "needs root (loop devices for 4096-byte GPTs, packages, mount namespaces)"
  [[ $limit =~ ^[0-9]+$ ]] || die "GPTL_DEVICE_TIMEOUT must be a number of seconds, not '$limit'"
  arm=$(realpath -m "$root/arm64")
  cache=$root/device-cache
  backports=$root/backports
  vm_img_cross_check "$arm" "$root" libgpt_listener.so tools/gpt_listenerd tools/gptl_client \
    tools/gptl_demo tests/device/gptl_device_tests tests/device/gptl_selinux
  if [ -n "$only" ]; then
    dv_run_machine "$only"
  else
    dv_run_all
  fi
}

# A machine's console stays in the build root.
cleanup_hook() {
  [ -z "$machine" ] || [ ! -f "$tmp/console.log" ] ||
    cp "$tmp/console.log" "$root/device-$machine-console.log" 2>/dev/null
}

# Fetches once what more than one machine needs, then runs every machine in
# a subshell of its own, its lines in <build root>/device-NAME.log.
dv_run_all() {
  stage_prefix=device
  stage_begin
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/gptl-device.XXXXXX")
  vm_stage_trap GPTL_DEVICE_KEEP
  stage packages "host packages; the release's busybox, bash and tools; QEMU 10 and the 6.12 kernels from backports"
  ensure_packages qemu-system-arm cpio gdisk util-linux xz-utils || die "could not install the host packages"
  [ ! -e /dev/kvm ] || echo "   /dev/kvm exists, but it cannot run an arm64 guest on $(uname -m): TCG"
  dpkg --print-foreign-architectures | grep -qx arm64 ||
    die "arm64 is not a dpkg architecture here: run scripts/cross-aarch64.sh first"
  local p f m jobs
  vm_pkg_candidates busybox-static bash libtinfo6 "${guest_tools[@]}"
  for p in busybox-static bash libtinfo6 "${guest_tools[@]}"; do vm_pkg_fetch "$p"; done
  vm_pkg_versions=()
  vm_pkg_backports_setup "$backports"
  vm_pkg_qemu10_setup "$backports/qemu10"
  vm_pkg_versions+=("$("${vm_pkg_qemu10[@]}" --version | head -1)")
  for f in arm64 arm64-16k; do
    vm_pkg_backports_kernel "$f" "$backports/kernel-$f"
    vm_pkg_versions+=("$vm_pkg_kernel (backports)")
  done
  printf '   %s\n' "${vm_pkg_versions[@]}"

  jobs=${GPTL_DEVICE_JOBS:-${#all_machines[@]}}
  [ "$(nproc)" -gt 1 ] || jobs=${GPTL_DEVICE_JOBS:-1}
  [[ $jobs =~ ^[1-9][0-9]*$ ]] || die "GPTL_DEVICE_JOBS must be a positive number, not '$jobs'"
  stage machines "${all_machines[*]}, $jobs at a time"
  declare -gA started=() took=() status=()
  running=()
  for m in "${all_machines[@]}"; do
    [ ${#running[@]} -lt "$jobs" ] || dv_reap
    started[$m]=$SECONDS
    dv_run_machine "$m" "$tmp/$m.time" >"$root/device-$m.log" 2>&1 &
    vm_stage_children+=($!)
    running+=("$m")
  done
  while [ ${#running[@]} -gt 0 ]; do dv_reap; done
  local failed=() times=()
  for m in "${all_machines[@]}"; do
    echo "---- machine $m (${took[$m]}s, exit ${status[$m]}; $root/device-$m.log)"
    sed 's/^/  /' "$root/device-$m.log"
    times+=("$m ${took[$m]}s")
    [ "${status[$m]}" = 0 ] || failed+=("$m")
  done
  [ ${#failed[@]} -eq 0 ] || die "failed: ${failed[*]} (see above)"
  stage end
  echo "== device: machines: ${times[*]}; summary: ${summary[*]}; total $SECONDS s"
}

# Waits for the oldest running machine; its time is its own count, which it
# leaves in its time file when it gets to its end.
dv_reap() {
  local m=${running[0]} p=${vm_stage_children[0]} rc=0 own=""
  wait "$p" || rc=$?
  [ ! -f "$tmp/$m.time" ] || own=$(<"$tmp/$m.time")
  took[$m]=${own:-$((SECONDS - started[$m]))}
  status[$m]=$rc
  running=("${running[@]:1}")
  vm_stage_children=("${vm_stage_children[@]:1}")
}

# One machine, from its packages to the comparison of its images; in a
# subshell of dv_run_all or, with --machine, the script itself. Its own time
# goes to the file $2, if named.
dv_run_machine() {  # name, time file
  local time_file=${2:-}
  machine=$1
  prog=device-vm[$machine]
  stage_prefix="device $machine"
  stage_begin
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/gptl-device.XXXXXX")
  vm_stage_trap GPTL_DEVICE_KEEP
  dv_machine_packages
  dv_machine_initramfs
  dv_machine_images
  dv_machine_selinux
  dv_machine_boot
  dv_machine_results
  dv_machine_compare
  stage end
  [ -z "$time_file" ] || echo "$SECONDS" >"$time_file"
  echo "== device $machine: summary: ${summary[*]}; total $SECONDS s; $(grep -c . "$results/status") guest runs passed"
}

dv_machine_packages() {
  local flavour=${machine_flavour[$machine]}
  stage packages "${machine_what[$machine]}"
  pkgs=$tmp/pkgs
  if [ -z "$flavour" ]; then
    vm_pkg_guest_base "$pkgs"
    qemu=(qemu-system-aarch64)
  else
    # busybox and bash of the release; kernel and QEMU of the backports.
    vm_pkg_versions=()
    vm_pkg_guest_packages "$pkgs" busybox-static bash libtinfo6
    # Under dv_run_all both are set up already: a second vm_pkg_backports_setup would
    # rewrite the sources another machine's apt-cache may be reading.
    if [ -z "${vm_pkg_qemu10[*]:-}" ]; then
      vm_pkg_backports_setup "$backports"
      vm_pkg_qemu10_setup "$backports/qemu10"
    fi
    vm_pkg_backports_kernel "$flavour" "$backports/kernel-$flavour"
    vm_pkg_versions+=("$vm_pkg_kernel")
    qemu=("${vm_pkg_qemu10[@]}")
  fi
  printf '   %s\n' "${vm_pkg_versions[@]}"
  # The tools end to end need gdisk and util-linux in the guest.
  tools_e2e=${machine_tools[$machine]}
  [ -z "$tools_e2e" ] || vm_pkg_guest_packages "$pkgs/tools" "${guest_tools[@]}"
}

dv_machine_initramfs() {
  local d
  stage initramfs "busybox, the modules and their dependencies, the guest's init"
  if [ "${machine_host[$machine]}" = virtio-scsi ]; then
    vm_img_modules virtio_pci virtio_scsi sd_mod 9pnet_virtio 9p loop sdhci_pci
  else
    vm_img_modules 9pnet_virtio 9p sd_mod ufshcd_pci loop sdhci_pci
  fi
  ird=$tmp/initramfs
  vm_img_initramfs "$ird" "$arm" "$pkgs"
  cp tests/device/guest_init.sh "$ird/init"
  cp tests/device/guest_suite.sh "$ird/etc/guest_suite.sh"
  cp tests/device/selinux/guest_selinux.sh "$ird/etc/guest_selinux.sh"
  chmod 755 "$ird/init"
  if [ -n "$tools_e2e" ]; then
    # The programs and the libraries the host's arm64 multiarch lacks.
    mkdir -p "$ird/opt/tools/bin" "$ird/opt/tools/lib"
    for d in bin sbin usr/bin usr/sbin; do
      [ ! -d "$pkgs/tools/$d" ] || cp -a "$pkgs/tools/$d/." "$ird/opt/tools/bin/"
    done
    [[ -x $ird/opt/tools/bin/sgdisk && -x $ird/opt/tools/bin/losetup ]] ||
      die "the unpacked tools lack sgdisk or losetup"
    # busybox's sh runs its own applets before PATH's programs: scripts that
    # the tests start with sh get bash.
    ln -sf /bin/bash "$ird/opt/tools/bin/sh"
    cp -a "$pkgs"/tools/lib/aarch64-linux-gnu/*.so* "$pkgs"/tools/usr/lib/aarch64-linux-gnu/*.so* \
      "$ird/opt/tools/lib/" 2>/dev/null || true
    printf "E2E='%s'\n" "$PWD/tests/tools/e2e_test.sh" >"$ird/etc/tools_e2e"
  fi
  vm_img_pack "$ird" "$tmp/initrd.gz"
  echo "   ${#vm_img_order[@]} modules: ${vm_img_order[*]}"
}

dv_attach_lun() {  # image; sets dev, a loop device of 4096-byte blocks on it
  dev=$(losetup --find --show -b 4096 "$1") || die "losetup -b 4096 failed on $1"
  vm_stage_loops+=("$dev")
}

# A line of the manifest: its key, then its fields (tests/device/manifest.h
# has the table of keys). Every line goes through here.
dv_manifest() {  # key, fields...
  echo "$*" >>"$manifest"
}

# What sgdisk reports of every partition is what the guest's lookups must
# find: a "part" line of LUN $3 for each, or, with no LUN, an "sdpart" line
# of the SD card. $1: the disk's image or loop device.
dv_parts_of() {  # disk, key, LUN
  local dev=$1 key=$2 lun=(${3:+"$3"}) k n
  n=$(sgdisk -p "$dev" 2>/dev/null | awk '/^ *[0-9]+ +[0-9]+ +[0-9]+/ { n++ } END { print n + 0 }')
  for k in $(seq 1 "$n"); do
    vm_img_sgdisk_part "$dev" "$k" "$dev"
    dv_manifest "$key" "${lun[@]}" "$k" "$vm_img_part_type" "$vm_img_part_first" "$vm_img_part_last" \
      "$vm_img_part_name"
    [ -z "${3:-}" ] || first_of["$3:$k"]=$vm_img_part_first
    part_count[$key]=$((part_count[$key] + 1))
  done
}

dv_machine_images() {
  local i l
  stage images "four LUNs of 4096-byte blocks with sgdisk, an SD card"
  img=$tmp/img
  results=$tmp/results
  mkdir -p "$img" "$results/runs"
  manifest=$results/manifest
  : >"$manifest"
  declare -gA image_of=([sd]=sd.img) first_of=() part_count=([part]=0 [sdpart]=0)
  dv_manifest machine "$machine"
  dv_manifest host "${machine_host[$machine]}"
  ufs_make_luns dv_attach_lun "$img" lun ||
    { cat "$ufs_lu_log" >&2; die "sgdisk failed on LUN $ufs_lu_failed"; }
  luns=("${ufs_lu_devs[@]}")
  for i in "${!luns[@]}"; do
    dv_manifest disk "$i" "${ufs_lu_names[i]}" $((ufs_lu_kib[i] / 4))
    image_of[$i]=lun$i.img
  done
  for i in "${!luns[@]}"; do dv_parts_of "${luns[i]}" part "$i"; done
  for l in "${vm_stage_loops[@]}"; do losetup -d "$l" || die "could not detach $l"; done
  vm_stage_loops=()
  # The SD card, with a GPT of 512-byte sectors. On virtio it stays an SD
  # card, which eMMC discovery must pass over; on ufs the guest makes it read
  # MMC, and the eMMC path runs on it.
  truncate -s 16M "$img/sd.img"
  sgdisk -o -n 1:0:+4M -t 1:a004 -c 1:misc -n 2:0:+2M -t 2:a026 -c 2:persist -n 3:0:+1M -t 3:a004 -c 3:misc2 \
    "$img/sd.img" >"$tmp/sgdisk-sd.log" 2>&1 || { cat "$tmp/sgdisk-sd.log" >&2; die "sgdisk failed on the SD card image"; }
  dv_parts_of "$img/sd.img" sdpart
  echo "   ${part_count[part]} partitions on ${#luns[@]} LUNs, ${part_count[sdpart]} on the SD card"
  dv_machine_hardware
  local f
  for f in "$img"/*.img; do cp --sparse=always "$f" "$f.orig"; done
}

# What runs in the guest, and what its hardware is: the manifest's lines
# for the guest.
dv_machine_hardware() {
  ro_lun="" bad_lun=""
  if [ -n "${machine_faults[$machine]}" ]; then
    # LUN 1 (xbl_a) is attached read-only; LUN 2 (xbl_b) answers reads of one
    # block inside xbl_b with an error.
    ro_lun=1 bad_lun=2
    bad_lba=$((${first_of["$bad_lun:1"]} + 100))
    dv_manifest readonly "$ro_lun"
    dv_manifest bad "$bad_lun" "$bad_lba"
    printf '[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "%d"\nonce = "off"\n' \
      $((bad_lba * 8)) >"$tmp/blkdebug.conf"
    echo "   read-only LUN $ro_lun, read error at LUN $bad_lun LBA $bad_lba"
  fi
  # The guest reads the example files themselves: the service's user, and
  # the owners and modes of the nodes it opens.
  [ -z "${machine_user[$machine]}" ] || dv_manifest examples "/host$PWD/examples"
  if [ "${machine_host[$machine]}" = virtio-scsi ]; then
    # 512 sectors of 512 bytes (64 blocks) is the queue limit, so 128 blocks,
    # the most one request can carry, exceed it.
    max_sectors=512
    dv_manifest max_sectors "$max_sectors"
    dv_manifest queue_limit 128 64
    echo "   max_sectors $max_sectors"
  else
    # The UFS host's limits (1024 KiB, 128 segments of 256 KiB): more than
    # 256 blocks never pass SG_IO; 128 always do.
    dv_manifest queue_limit 300 128
  fi
  dv_manifest sd_type "${machine_sd[$machine]}"
  dv_manifest page_size "${machine_page[$machine]}"
  dv_manifest filter "${machine_filter[$machine]}"
  [ -z "${machine_suite[$machine]}" ] || dv_manifest suite "${machine_suite[$machine]}"
}

# Where the machine enforces: the platform's policy compiled with the kit
# (examples/sepolicy) and the tests' overlay (tests/device/selinux), and the
# same with the kit's open of its bsg nodes taken out (the first fault), side
# by side; the merged file_contexts, and the same with the kit's bsg nodes
# labelled the generic device (the second fault); all in the results share
# for tests/device/selinux/guest_selinux.sh. Without GPTL_PLATFORM_SEPOLICY
# one line says it was skipped.
dv_machine_selinux() {
  local domain=${machine_selinux[$machine]} kit=examples/sepolicy overlay=tests/device/selinux
  local out=$tmp/selinux sel=$results/selinux rc=0 k n
  selinux_domain="" selinux_bsg="" selinux_hash="" kernel_args=""
  [ -n "$domain" ] || return 0
  sepolicy_platform "device $machine: selinux" || rc=$?
  [ "$rc" != 1 ] || return 0
  [ "$rc" = 0 ] || die "the enforcing machine needs the platform's policy (see above)"
  stage selinux "the platform's policy with the kit and the tests' overlay, and the faults'"
  ensure_packages "${sepolicy_packages[@]}" || die "could not install ${sepolicy_packages[*]}"
  selinux_bsg=$(awk '$1 ~ /^\/dev\/0:0:0:/ { print $NF; exit }' "$kit/file_contexts" |
    sed -n 's/^u:object_r:\([a-z0-9_]*\):s0$/\1/p')
  [ -n "$selinux_bsg" ] || die "$kit/file_contexts labels no bsg node (/dev/0:0:0:N)"
  mkdir -p "$out" "$sel"
  for k in open device; do cp -r "$kit" "$out/kit_$k"; done
  sed -i "/^allow $domain $selinux_bsg:chr_file {/s/ open / /" "$out/kit_open/$domain.te"
  sed -i "/^\/dev\/0:0:0:/s/u:object_r:$selinux_bsg:s0/u:object_r:device:s0/" \
    "$out/kit_device/file_contexts"
  ! cmp -s "$kit/$domain.te" "$out/kit_open/$domain.te" ||
    die "no 'allow $domain $selinux_bsg:chr_file { ... open ... }' line in $kit/$domain.te to take open from"
  n=${#vm_stage_children[@]}
  sepolicy_compile "$out/policy" "$kit" "$overlay" >"$out/policy.log" 2>&1 &
  vm_stage_children+=($!)
  sepolicy_compile "$out/fault_open" "$out/kit_open" "$overlay" >"$out/fault_open.log" 2>&1 &
  vm_stage_children+=($!)
  wait "${vm_stage_children[n]}" ||
    { cat "$out/policy.log" >&2; die "the platform's policy with the kit and the overlay does not compile"; }
  wait "${vm_stage_children[n + 1]}" ||
    { cat "$out/fault_open.log" >&2; die "the policy of the first fault does not compile"; }
  vm_stage_children=("${vm_stage_children[@]:0:n}")
  { sepolicy_file_contexts "$out/policy" "$kit" "$overlay" &&
    sepolicy_file_contexts "$out/fault_device" "$out/kit_device" "$overlay"; } ||
    die "cannot merge the file_contexts"
  cp "$out/policy/policy.30" "$sel/policy"
  cp "$out/fault_open/policy.30" "$sel/fault_open"
  cp "$out/policy/file_contexts" "$sel/file_contexts"
  cp "$out/fault_device/file_contexts" "$sel/fault_device_file_contexts"
  selinux_hash=$(sha256sum "$sel/policy" | cut -d' ' -f1)
  selinux_domain=$domain
  dv_manifest selinux "$domain"
  kernel_args="lsm=lockdown,yama,integrity,selinux,bpf"
  echo "   policy sha256 $selinux_hash, $(stat -c %s "$sel/policy") bytes; faults: $domain without open" \
    "on $selinux_bsg, the $selinux_bsg nodes labelled device"
}

dv_machine_boot() {
  local i drive hd=logical_block_size=4096,physical_block_size=4096 virtio=""
  [ "${machine_host[$machine]}" != virtio-scsi ] || virtio=1
  stage boot "qemu-system-aarch64 -M virt, TCG, bounded at ${limit}s"
  vm_qemu_base_args "${GPTL_DEVICE_CPU:-}" "$tmp/console.log" "$results" "$tmp/initrd.gz" \
    "$kernel_args"
  if [ -n "$virtio" ]; then
    qemu+=(-device "virtio-scsi-pci,id=scsi0,max_sectors=$max_sectors")
  else
    qemu+=(-device "ufs,id=ufs0")
  fi
  for i in "${!luns[@]}"; do
    drive="if=none,id=lun$i,format=raw,cache=writeback"
    if [ "$i" != "$bad_lun" ]; then
      drive+=",file=$img/lun$i.img"
    elif [ -n "$virtio" ]; then
      drive+=",file=blkdebug:$tmp/blkdebug.conf:$img/lun$i.img"
    else
      # QEMU 10's UFS LU: blkdebug must sit between the raw format and the
      # file; above raw it sees no read event and injects nothing.
      drive+=",file.driver=blkdebug,file.config=$tmp/blkdebug.conf,file.image.driver=file"
      drive+=",file.image.filename=$img/lun$i.img"
    fi
    [ "$i" != "$ro_lun" ] || drive+=",readonly=on"
    if [ -n "$virtio" ]; then
      qemu+=(-drive "$drive" -device "scsi-hd,bus=scsi0.0,channel=0,scsi-id=0,lun=$i,drive=lun$i,$hd")
    else
      qemu+=(-drive "$drive" -device "ufs-lu,bus=ufs0,lun=$i,drive=lun$i")
    fi
  done
  qemu+=(-device sdhci-pci -drive "if=none,id=sdcard,format=raw,file=$img/sd.img" -device "sd-card,drive=sdcard")
  vm_qemu_run "$limit" "$tmp/console.log" "$results/steps" "$tmp/qemu.log" "$root/device-$machine-console.log"
  # The guest's clock at the start of each step, and so how long each took.
  echo "   guest clock: $(awk 'NR == 1 { printf "init at %.0fs", $2 } NR > 2 { printf ", %s %.0fs", name, $2 - t }
    NR > 1 { name = $1; t = $2 } END { printf ", %s at %.0fs", name, t }' "$results/times")"
}

dv_machine_results() {
  local run rc want c g groups log failed=() want_runs=(check_ufs device_test session suite)
  stage results "the guest's test runs"
  while read -r run rc; do
    echo "   $run: exit $rc"
    # A fault's run must fail: dv_machine_selinux_results says whether it did
    # for the fault's reason.
    [[ $run != selinux_fault_* ]] || continue
    if [ "$rc" != 0 ]; then
      failed+=("$run")
      echo "---- $run (guest output)"
      sed 's/^/  | /' "$results/$run.log" 2>/dev/null | tail -n 200
    fi
  done <"$results/status"
  [ "${machine_sd[$machine]}" != MMC ] || want_runs+=(check_emmc)
  [ -z "$tools_e2e" ] || want_runs+=(tools_e2e)
  for want in "${want_runs[@]}"; do
    grep -q "^$want " "$results/status" || die "the guest reported no $want run"
  done
  [ ${#failed[@]} -eq 0 ] || die "failed in the guest: ${failed[*]}"
  # The bring-up check's verdict on the real disks, its whole report in the
  # machine's log.
  for c in check_ufs check_emmc; do
    [ -f "$results/$c.log" ] || continue
    echo "   ---- gpt_listenerd --check ($c)"
    sed 's/^/   | /' "$results/$c.log"
  done
  # Every group the filter names ran: one renamed or gone fails here.
  IFS=: read -ra groups <<<"${machine_filter[$machine]}"
  for g in "${groups[@]}"; do
    grep -qF "[ RUN      ] ${g%\*}" "$results/device_test.log" || die "device_test: no case of ${g%.*} ran"
  done
  # What the device test printed of the machine (its indented lines).
  grep '^  [^ ]' "$results/device_test.log" | sed 's/^/ /' || true
  # The session went through the UFS path: the daemon's log shows the bsg
  # nodes serving its read and write, and no fallback.
  log=$results/daemon.log
  grep -q "read-back matches what was written" "$results/session.log" || die "session: no read-back match"
  grep -q "Successfully read 4096 bytes from dev /dev/0:0:0:" "$log" || die "session: no UFS read in the daemon's log"
  grep -q "Successfully write 4096 bytes to dev /dev/0:0:0:" "$log" || die "session: no UFS write in the daemon's log"
  ! grep -q "fallback to try block device" "$log" || die "session: a transfer fell back to the block node"
  if [ "${machine_host[$machine]}" != virtio-scsi ]; then
    grep -q "largest request: read-back matches" "$results/session.log" || die "session: no largest request"
    grep -q "Successfully write 524288 bytes to dev /dev/0:0:0:" "$log" || die "session: the largest write did not go through SG_IO"
    grep "largest request" "$results/session.log" | sed 's/^/   session: /'
  fi
  grep "gpt_ufs_bsg" "$log" | sed -n '1p;$p' | sed 's/^/   session log: /'
  dv_machine_selinux_results
}

# The enforcing runs: the policy the guest loaded is the one compiled here,
# enforcing held from the load past the faults, the daemon's cases passed in
# its domain, and each fault failed them for its own reason.
dv_machine_selinux_results() {
  local ctx=u:r:$selinux_domain:s0 run line c
  [ -n "$selinux_domain" ] || return 0
  for run in selinux_setup selinux_domain selinux_fault_open selinux_fault_device; do
    grep -q "^$run " "$results/status" || die "the guest reported no $run run"
  done
  line=$(grep '^selinux: policy sha256 ' "$results/selinux_setup.log" || true)
  [[ $line == *" $selinux_hash, "* ]] ||
    die "the guest did not load the policy compiled here ($selinux_hash): ${line:-no hash line}"
  grep -qx 'selinux: enforce 1' "$results/selinux_setup.log" || die "the guest did not enforce"
  grep -qx 'selinux: enforce 1 after the faults' "$results/selinux_setup.log" ||
    die "enforcing did not hold through the daemon's cases and the faults"
  echo "   $line"
  echo "   selinux: enforce 1 from before the daemon's cases to after the faults"
  for c in UfsListenerUser.LookupsReadsAndWritesSucceedThroughTheBsgNodes \
    UfsListenerUser.BringUpCheckAsTheServiceUserExitsZero UfsDomain.EmmcPathAnswersOnMmcblk0 \
    UfsDomain.RefusesNodesOutsideTheKitWhateverTheirModes; do
    grep -qF "[       OK ] $c " "$results/selinux_domain.log" || die "selinux_domain: $c did not pass in $ctx"
  done
  grep '^  [^ ]\|^    audit: .*avc:' "$results/selinux_domain.log" | sed 's/^/ /; s/audit: [^ ]* [^ ]* //' || true
  dv_selinux_fault selinux_fault_open "the kit without open on $selinux_bsg" \
    "{ open }" "tcontext=u:object_r:$selinux_bsg:s0 tclass=chr_file"
  dv_selinux_fault selinux_fault_device "the bsg nodes labelled device" \
    "{ read write }" "tcontext=u:object_r:device:s0 tclass=chr_file"
}

# Fault run $1 ($2 says what was planted) failed, with the daemon's bsg
# opens denied ($3 on $4) and its transfers fallen back to the block node.
dv_selinux_fault() {  # run, what, permissions, target
  local run=$1 what=$2 log=$results/$1.log rc denial
  rc=$(awk -v r="$run" '$1 == r { print $2 }' "$results/status")
  [ "$rc" != 0 ] || die "$run: not caught: with $what the daemon's cases passed"
  grep -q "a transfer fell back to the block node" "$log" ||
    die "$run: with $what no transfer fell back to the block node (exit $rc)"
  denial=$(awk -v a="denied in u:r:$selinux_domain:s0: " -v b="$3" -v c="$4" \
    'index($0, a) && index($0, b) && index($0, c) { print; exit }' "$log")
  [ -n "$denial" ] || die "$run: with $what no denial of $3 with $4"
  echo "   $run, $what: caught, exit $rc: transfers fell back to the block node" \
    "($(grep -m1 ' as system: ' "$log" | sed 's/^ *as system: //')), $(grep -c 'denied in ' "$log") denials:"
  echo "     ${denial#*avc:  }"
}

dv_machine_compare() {
  local disk offset length file image f nruns=0
  stage compare "each image against its original plus the runs the guest wrote"
  while read -r disk offset length file; do
    image=${image_of[$disk]:-}
    [ -n "$image" ] || die "run $file names disk $disk, which the machine does not have"
    [[ -f $results/runs/$file && "$(stat -c %s "$results/runs/$file")" = "$length" ]] ||
      die "run $file of disk $disk is missing or not $length bytes"
    dd if="$results/runs/$file" of="$img/$image.orig" bs=64K seek="$offset" oflag=seek_bytes \
      conv=notrunc status=none
    nruns=$((nruns + 1))
  done < <(cat "$results/runs/index" 2>/dev/null)
  [ "$nruns" -gt 0 ] || die "the device test recorded no written runs"
  for f in "$img"/*.img; do
    cmp "$f" "$f.orig" >"$tmp/cmp" 2>&1 ||
      die "$(basename "$f") differs from its original with the guest's runs applied: $(cat "$tmp/cmp")"
  done
  echo "   $nruns runs; every image holds exactly them"
}

main "$@"
