# shellcheck shell=bash
# Sourced by the scripts that boot arm64 guests: what a guest boots from and
# on. The cross build it runs checked, the kernel's modules in dependency
# order, the busybox initramfs every guest starts from, and what sgdisk says
# of a partition on the disk images. Needs scripts/vm-stage.sh.
# shellcheck disable=SC2154  # tmp is the caller's

# The cross build in $1 (<build root>/arm64, made by scripts/cross-aarch64.sh
# for build root $2) with the files named after it. The guest mounts it at
# its own path, which must not hide the guest's own folders.
cross_build_check() {  # cross build, build root, files...
  local arm=$1 root=$2 f
  shift 2
  case $arm in /|/proc*|/sys*|/dev*|/host*|/results*|/opt*) die "the cross build may not live under $arm" ;; esac
  for f in "$@"; do
    [ -e "$arm/$f" ] || die "no $arm/$f: run scripts/cross-aarch64.sh $root first"
  done
}

# The modules named and their dependencies, dependencies first, in order[];
# ko[name] is the file of each.
module_order() {
  local moddir=$1 f n m
  shift
  declare -gA ko=() seen=()
  order=()
  while IFS= read -r f; do
    n=${f##*/}
    n=${n%.xz}
    n=${n%.ko}
    ko[${n//-/_}]=$f
  done < <(find "$moddir" -name '*.ko' -o -name '*.ko.xz')
  for m in "$@"; do add_module "$m"; done
}
ko_cat() {  # a module's file as plain ELF (6.12's are .ko.xz)
  case $1 in *.xz) xz -dc "$1" ;; *) cat "$1" ;; esac
}
add_module() {  # depth first: dependencies before the module
  local m=${1//-/_} d deps
  [ -z "${seen[$m]:-}" ] || return 0
  seen[$m]=1
  [ -n "${ko[$m]:-}" ] || die "module $m is not in $kpkg"
  deps=$(ko_cat "${ko[$m]}" | tr '\0' '\n' | sed -n 's/^depends=//p' | head -1)
  for d in ${deps//,/ }; do add_module "$d"; done
  order+=("$m")
}

# The initramfs every guest starts from, in $1: busybox, bash, the modules
# of order[] listed in /etc/modules, the host's arm64 loader and libraries
# (the programs run from the host's root, shared read-only at /host), root
# and nobody, and /etc/device.conf naming the cross build ($2).
initramfs_base() {
  local ird=$1 arm=$2 pkgs=$3 m
  mkdir -p "$ird"/{bin,etc,lib/modules,opt/lib,proc,sys,dev,tmp,run,host,results,usr}
  cp "$pkgs/bin/busybox" "$ird/bin/busybox"
  cp "$pkgs/bin/bash" "$ird/bin/bash"
  cp -L "$pkgs"/lib/aarch64-linux-gnu/libtinfo.so.6 "$ird/opt/lib/"
  for m in "${order[@]}"; do ko_cat "${ko[$m]}" >"$ird/lib/modules/$m.ko"; done
  printf '%s\n' "${order[@]}" >"$ird/etc/modules"
  ln -s /bin "$ird/usr/bin"
  mkdir -p "$ird/usr/lib"
  ln -s /host/usr/lib/aarch64-linux-gnu "$ird/usr/lib/aarch64-linux-gnu"
  ln -s /host/usr/lib/aarch64-linux-gnu "$ird/lib/aarch64-linux-gnu"
  ln -s /host/usr/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1 "$ird/lib/ld-linux-aarch64.so.1"
  printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n' >"$ird/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$ird/etc/group"
  printf "ARM='%s'\n" "$arm" >"$ird/etc/device.conf"
  cp tests/device/guest_common.sh "$ird/etc/guest_common.sh"
}

pack_initramfs() {  # directory, output file
  (cd "$1" && find . | cpio -o -H newc --quiet | gzip -1) >"$2" || die "cpio of the initramfs failed"
}

# What sgdisk says of partition $2 of the disk (image or loop device) $1:
# sets part_type, part_first, part_last, part_name. $3 names the disk in
# failure lines.
sgdisk_part() {  # disk, partition number, disk's name
  sgdisk -i "$2" "$1" >"$tmp/info" 2>&1 || { cat "$tmp/info" >&2; die "sgdisk -i $2 failed on $3"; }
  part_type=$(sed -n 's/^Partition GUID code: \([0-9A-F-]*\).*/\1/p' "$tmp/info")
  part_first=$(sed -n 's/^First sector: \([0-9]*\).*/\1/p' "$tmp/info")
  part_last=$(sed -n 's/^Last sector: \([0-9]*\).*/\1/p' "$tmp/info")
  part_name=$(sed -n "s/^Partition name: '\(.*\)'$/\1/p" "$tmp/info")
  [[ -n $part_type && -n $part_first && -n $part_last && -n $part_name ]] ||
    { cat "$tmp/info" >&2; die "cannot parse sgdisk -i $2 of $3"; }
}
