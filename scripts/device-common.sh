# Sourced by the scripts that boot arm64 guests (scripts/device-vm.sh and the
# other VM checks): stage lines and one-line failures, arm64 packages fetched
# into a cache and unpacked, the kernel's modules in dependency order, the
# busybox initramfs every guest starts from, and a bounded qemu run.
#
# The caller sets: prog (the name in failure lines), root (the build root),
# cache (where .debs are kept) and tmp (its temporary directory).

stage_name=setup
stage_start=$SECONDS
summary=()

stage() {
  [ "$stage_name" = setup ] || summary+=("$stage_name $((SECONDS - stage_start))s")
  stage_name=$1
  stage_start=$SECONDS
  echo "== ${stage_prefix:-device}: $*"
}
die() { echo "$prog: stage $stage_name: $*" >&2; exit 1; }

lists_fresh=""
apt_lookup() {  # apt-cache with the lists refreshed once if it knows nothing
  local out
  if ! out=$(apt-cache "$@" 2>/dev/null) || [ -z "$out" ]; then
    [ -n "$lists_fresh" ] || { apt-get update -qq || die "apt-get update failed"; lists_fresh=1; }
    out=$(apt-cache "$@" 2>/dev/null) || return 1
  fi
  printf '%s\n' "$out"
}

fetch() {  # package (arch arm64); sets deb to its .deb in the cache
  local p=$1 ver
  ver=$(apt_lookup policy "$p:arm64" | sed -n 's/^ *Candidate: //p') || true
  [ -n "$ver" ] && [ "$ver" != "(none)" ] || die "no candidate version of $p:arm64"
  mkdir -p "$cache"
  deb=$(ls "$cache/${p}_"*"${ver##*:}_arm64.deb" 2>/dev/null | head -1) || true
  if [ -z "$deb" ]; then
    (cd "$cache" && apt-get download -q "$p:arm64" >"$tmp/download.log" 2>&1) ||
      { cat "$tmp/download.log" >&2; die "apt-get download $p:arm64 failed"; }
    deb=$(ls "$cache/${p}_"*"${ver##*:}_arm64.deb" 2>/dev/null | head -1) || true
    [ -n "$deb" ] || die "apt-get download $p:arm64 left no .deb in $cache"
  fi
}

# The release's arm64 kernel (the one the metapackage points at, in its
# unsigned build: modules and vmlinuz in one package), busybox and bash,
# unpacked into $1. Sets kpkg, kver, vmlinuz, moddir and versions.
fetch_guest_base() {
  local pkgs=$1 p
  kpkg=$(apt_lookup depends linux-image-arm64:arm64 |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*-arm64\)\(:arm64\)\{0,1\}$/\1/p' | head -1) ||
    true
  [ -n "$kpkg" ] || die "apt knows no linux-image-arm64:arm64 dependency (apt-get update?)"
  kpkg=$kpkg-unsigned
  mkdir -p "$pkgs"
  versions=()
  for p in "$kpkg" busybox-static bash libtinfo6; do
    fetch "$p"
    dpkg-deb -x "$deb" "$pkgs" || die "dpkg-deb -x $deb failed"
    versions+=("$p $(dpkg-deb -f "$deb" Version)")
  done
  kver=${kpkg#linux-image-}
  kver=${kver%-unsigned}
  vmlinuz=$pkgs/boot/vmlinuz-$kver
  moddir=$pkgs/lib/modules/$kver/kernel
  [ -f "$vmlinuz" ] && [ -d "$moddir" ] || die "$kpkg has no vmlinuz-$kver or modules"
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
    n=${n%.ko}
    ko[${n//-/_}]=$f
  done < <(find "$moddir" -name '*.ko')
  for m in "$@"; do add_module "$m"; done
}
add_module() {  # depth first: dependencies before the module
  local m=${1//-/_} d deps
  [ -z "${seen[$m]:-}" ] || return 0
  seen[$m]=1
  [ -n "${ko[$m]:-}" ] || die "module $m is not in $kpkg"
  deps=$(tr '\0' '\n' <"${ko[$m]}" | sed -n 's/^depends=//p' | head -1)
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
  for m in "${order[@]}"; do cp "${ko[$m]}" "$ird/lib/modules/$m.ko"; done
  printf '%s\n' "${order[@]}" >"$ird/etc/modules"
  ln -s /bin "$ird/usr/bin"
  mkdir -p "$ird/usr/lib"
  ln -s /host/usr/lib/aarch64-linux-gnu "$ird/usr/lib/aarch64-linux-gnu"
  ln -s /host/usr/lib/aarch64-linux-gnu "$ird/lib/aarch64-linux-gnu"
  ln -s /host/usr/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1 "$ird/lib/ld-linux-aarch64.so.1"
  printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n' >"$ird/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$ird/etc/group"
  printf "ARM='%s'\n" "$arm" >"$ird/etc/device.conf"
}

pack_initramfs() {  # directory, output file
  (cd "$1" && find . | cpio -o -H newc --quiet | gzip -1) >"$2" || die "cpio of the initramfs failed"
}

# Runs qemu[] in the background, bounded at $1 seconds; $2 is the guest's
# console file, $3 its steps file (for the failure line). Sets qemu_pid while
# it runs, so the caller's cleanup can end it; fails the stage on a timeout or
# a non-zero exit.
console_tail() {
  echo "---- guest console, last lines (all of it: ${console_copy:-$1})" >&2
  tail -n 25 "$1" 2>/dev/null | sed 's/^/  | /' >&2 || true
}
run_qemu_bounded() {
  local limit=$1 console=$2 steps=$3 deadline qrc=0
  "${qemu[@]}" >"$tmp/qemu.log" 2>&1 &
  qemu_pid=$!
  deadline=$((SECONDS + limit))
  while kill -0 "$qemu_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 1; done
  if kill -0 "$qemu_pid" 2>/dev/null; then
    kill -KILL "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=""
    console_tail "$console"
    die "the guest did not finish within ${limit}s (last guest step: $(tail -n 1 "$steps" 2>/dev/null || echo none))"
  fi
  wait "$qemu_pid" || qrc=$?
  qemu_pid=""
  if [ "$qrc" -ne 0 ]; then
    cat "$tmp/qemu.log" >&2
    die "qemu-system-aarch64 exited with status $qrc"
  fi
}
