# shellcheck shell=bash
# Sourced by the scripts that boot arm64 guests: what a guest boots from and
# on. The cross build it runs checked, the kernel's modules in dependency
# order, the busybox initramfs every guest starts from, and what sgdisk says
# of a partition on the disk images. Needs scripts/lib.sh.
#
# The caller sets:
#   tmp              its temporary directory
#   vm_pkg_kernel, vm_pkg_moddir   the kernel's package and its modules'
#                    folder (scripts/vm-packages.sh sets them)
# This file sets:
#   vm_img_order[]   the modules vm_img_modules chose, dependencies first
#   vm_img_ko[]      the file of each module of the kernel, by name
#   vm_img_part_type, vm_img_part_first, vm_img_part_last, vm_img_part_name
#                    what vm_img_sgdisk_part read of a partition
# shellcheck disable=SC2154  # tmp and the vm_pkg_ variables are the caller's

# The cross build in $1 (<build root>/arm64, made by scripts/cross-aarch64.sh
# for build root $2) with the files named after it. The guest mounts it at
# its own path, which must not hide the guest's own folders.
vm_img_cross_check() {  # cross build, build root, files...
  local arm=$1 root=$2 f
  shift 2
  case $arm in /|/proc*|/sys*|/dev*|/host*|/results*|/opt*) die "the cross build may not live under $arm" ;; esac
  for f in "$@"; do
    [ -e "$arm/$f" ] || die "no $arm/$f: run scripts/cross-aarch64.sh $root first"
  done
}

# The modules named and their dependencies, dependencies first, in
# vm_img_order[]; vm_img_ko[name] is the file of each of the kernel's.
vm_img_modules() {  # modules...
  local f n m
  declare -gA vm_img_ko=() vm_img_seen=()
  vm_img_order=()
  while IFS= read -r f; do
    n=${f##*/}
    n=${n%.xz}
    n=${n%.ko}
    vm_img_ko[${n//-/_}]=$f
  done < <(find "$vm_pkg_moddir" -name '*.ko' -o -name '*.ko.xz')
  for m in "$@"; do vm_img_add_module "$m"; done
}
vm_img_ko_cat() {  # a module's file as plain ELF (6.12's are .ko.xz)
  case $1 in *.xz) xz -dc "$1" ;; *) cat "$1" ;; esac
}
vm_img_add_module() {  # depth first: dependencies before the module
  local m=${1//-/_} d deps
  [ -z "${vm_img_seen[$m]:-}" ] || return 0
  vm_img_seen[$m]=1
  [ -n "${vm_img_ko[$m]:-}" ] || die "module $m is not in $vm_pkg_kernel"
  deps=$(vm_img_ko_cat "${vm_img_ko[$m]}" | tr '\0' '\n' | sed -n 's/^depends=//p' | head -1)
  for d in ${deps//,/ }; do vm_img_add_module "$d"; done
  vm_img_order+=("$m")
}

# The initramfs every guest starts from, in $1: busybox, bash, the modules
# of vm_img_order[] listed in /etc/modules, the host's arm64 loader and
# libraries (the programs run from the host's root, shared read-only at
# /host), root and nobody, and /etc/device.conf naming the cross build ($2).
# $3 holds the release's packages unpacked.
vm_img_initramfs() {  # directory, cross build, unpacked packages
  local ird=$1 arm=$2 pkgs=$3 m
  mkdir -p "$ird"/{bin,etc,lib/modules,opt/lib,proc,sys,dev,tmp,run,host,results,usr}
  cp "$pkgs/bin/busybox" "$ird/bin/busybox"
  cp "$pkgs/bin/bash" "$ird/bin/bash"
  cp -L "$pkgs"/lib/aarch64-linux-gnu/libtinfo.so.6 "$ird/opt/lib/"
  for m in "${vm_img_order[@]}"; do vm_img_ko_cat "${vm_img_ko[$m]}" >"$ird/lib/modules/$m.ko"; done
  printf '%s\n' "${vm_img_order[@]}" >"$ird/etc/modules"
  ln -s /bin "$ird/usr/bin"
  mkdir -p "$ird/usr/lib"
  ln -s /host/usr/lib/aarch64-linux-gnu "$ird/usr/lib/aarch64-linux-gnu"
  ln -s /host/usr/lib/aarch64-linux-gnu "$ird/lib/aarch64-linux-gnu"
  ln -s /host/usr/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1 "$ird/lib/ld-linux-aarch64.so.1"
  printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n' >"$ird/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$ird/etc/group"
  vm_img_device_conf "$ird" "$arm"
  cp tests/device/guest_common.sh "$ird/etc/guest_common.sh"
}

# The initramfs $1's /etc/device.conf, which tests/device/guest_common.sh
# reads: ARM, the cross build the guest runs.
vm_img_device_conf() {  # initramfs directory, cross build
  printf "ARM='%s'\n" "$2" >"$1/etc/device.conf"
}

vm_img_pack() {  # directory, output file
  (cd "$1" && find . | cpio -o -H newc --quiet | gzip -1) >"$2" || die "cpio of the initramfs failed"
}

# What sgdisk says of partition $2 of the disk (image or loop device) $1:
# sets vm_img_part_type, _first, _last and _name. $3 names the disk in
# failure lines.
vm_img_sgdisk_part() {  # disk, partition number, disk's name
  sgdisk -i "$2" "$1" >"$tmp/info" 2>&1 || { cat "$tmp/info" >&2; die "sgdisk -i $2 failed on $3"; }
  vm_img_part_type=$(sed -n 's/^Partition GUID code: \([0-9A-F-]*\).*/\1/p' "$tmp/info")
  vm_img_part_first=$(sed -n 's/^First sector: \([0-9]*\).*/\1/p' "$tmp/info")
  vm_img_part_last=$(sed -n 's/^Last sector: \([0-9]*\).*/\1/p' "$tmp/info")
  vm_img_part_name=$(sed -n "s/^Partition name: '\(.*\)'$/\1/p" "$tmp/info")
  [[ -n $vm_img_part_type && -n $vm_img_part_first && -n $vm_img_part_last && -n $vm_img_part_name ]] ||
    { cat "$tmp/info" >&2; die "cannot parse sgdisk -i $2 of $3"; }
}
