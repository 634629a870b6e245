# shellcheck shell=bash
# Sourced by the scripts that boot arm64 guests (scripts/device-vm.sh and the
# other VM checks): stage lines and one-line failures, arm64 packages fetched
# into a cache and unpacked, the kernel's modules in dependency order, the
# busybox initramfs every guest starts from, and a bounded qemu run. Also the
# release's backports fetched without touching the machine's apt state
# (backports_setup, bp_fetch), their 6.12 kernels (fetch_backports_kernel)
# and QEMU 10 with its UFS host controller, run in a mount namespace of its
# own (qemu10_setup sets qemu10[]).
#
# The caller sets: prog (the name in failure lines), root (the build root),
# cache (where .debs are kept) and tmp (its temporary directory), then calls
# install_cleanup; it adds its loop devices to loops[] and its child
# processes to children[].
# shellcheck disable=SC2154  # prog, cache, tmp and qemu are the caller's

loops=() qemu_pid="" children=()

# On any exit: ends the children (TERM, then reaped) and QEMU (KILL), detaches
# the loop devices, runs the caller's cleanup_hook if it has one, and removes
# $tmp unless the variable named by install_cleanup's argument is set.
vm_cleanup() {
  local rc=$? l p
  trap '' INT TERM
  for p in "${children[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${children[@]}"; do wait "$p" 2>/dev/null || true; done
  qemu_kill
  for l in "${loops[@]}"; do
    losetup -d "$l" 2>/dev/null || echo "$prog: could not detach $l" >&2
  done
  ! declare -F cleanup_hook >/dev/null || cleanup_hook || true
  [ -z "${!keep_var:-}" ] && rm -rf "$tmp" || echo "$prog: kept $tmp"
  exit "$rc"
}
install_cleanup() {  # the variable that keeps $tmp when set
  keep_var=$1
  trap vm_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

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

declare -A candidate=()
lookup_candidates() {  # packages (arch arm64): their candidate versions in one apt-cache call
  local name ver
  while read -r name ver; do candidate[$name]=$ver; done < <(
    apt_lookup policy "${@/%/:arm64}" | awk '/^[^ ].*:$/ { sub(/:arm64:$/, ""); sub(/:$/, ""); p = $0 }
      /^ *Candidate: / { print p, $2 }') || true
}

first_file() { [ -e "$1" ] && printf '%s\n' "$1"; }  # a glob's first match

fetch() {  # package (arch arm64); sets deb to its .deb in the cache
  local p=$1 ver
  ver=${candidate[$p]:-}
  [ -n "$ver" ] || ver=$(apt_lookup policy "$p:arm64" | sed -n 's/^ *Candidate: //p') || true
  [[ -n $ver && $ver != "(none)" ]] || die "no candidate version of $p:arm64"
  mkdir -p "$cache"
  deb=$(first_file "$cache/${p}_"*"${ver##*:}_arm64.deb") || true
  if [ -z "$deb" ]; then
    (cd "$cache" && apt-get download -q "$p:arm64" >"$tmp/download.log" 2>&1) ||
      { cat "$tmp/download.log" >&2; die "apt-get download $p:arm64 failed"; }
    deb=$(first_file "$cache/${p}_"*"${ver##*:}_arm64.deb") || true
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
  versions=()
  fetch_guest_packages "$pkgs" "$kpkg" busybox-static bash libtinfo6
  kver=${kpkg#linux-image-}
  kver=${kver%-unsigned}
  vmlinuz=$pkgs/boot/vmlinuz-$kver
  moddir=$pkgs/lib/modules/$kver/kernel
  [[ -f $vmlinuz && -d $moddir ]] || die "$kpkg has no vmlinuz-$kver or modules"
}

# The release's arm64 packages named, unpacked into $1; appends "name
# version" of each to versions[].
fetch_guest_packages() {
  local pkgs=$1 p
  shift
  mkdir -p "$pkgs"
  lookup_candidates "$@"
  for p in "$@"; do
    fetch "$p"
    dpkg-deb -x "$deb" "$pkgs" || die "dpkg-deb -x $deb failed"
    versions+=("$p $(dpkg-deb -f "$deb" Version)")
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

console_tail() {
  echo "---- guest console, last lines (all of it: ${console_copy:-$1})" >&2
  tail -n 25 "$1" 2>/dev/null | sed 's/^/  | /' >&2 || true
}
qemu_kill() {  # SIGKILL, reaped here, with the shell's "Killed" line going nowhere
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    { kill -KILL "$qemu_pid" && wait "$qemu_pid"; } 2>/dev/null || true
  fi
  qemu_pid=""
}
# Runs qemu[] in the background (its output in $qemu_log, default
# $tmp/qemu.log), bounded at $1 seconds; $2 is the guest's console file, $3
# its steps file (for the failure lines). Sets qemu_pid while it runs, so the
# cleanup can end it. To its end, it fails the stage on a timeout, a non-zero
# exit or a guest that did not reach "done". With $4 and $5 it is a power
# cut: once the command $4 succeeds (polled), $5 tenths of a second later,
# QEMU is killed; sets cut (1 if killed, 0 if the guest ended first).
run_qemu_bounded() {
  local limit=$1 console=$2 steps=$3 cond=${4:-} tenths=${5:-0} deadline qrc=0 log=${qemu_log:-$tmp/qemu.log}
  "${qemu[@]}" >"$log" 2>&1 &
  qemu_pid=$!
  deadline=$((SECONDS + limit))
  # shellcheck disable=SC2034  # the caller reads cut
  cut=0
  # shellcheck disable=SC2034  # the caller reads cut
  if [ -n "$cond" ]; then
    while kill -0 "$qemu_pid" 2>/dev/null && ! $cond && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
    sleep "$((tenths / 10)).$((tenths % 10))"
    if kill -0 "$qemu_pid" 2>/dev/null; then
      qemu_kill
      cut=1
      return 0
    fi
  fi
  while kill -0 "$qemu_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  if kill -0 "$qemu_pid" 2>/dev/null; then
    qemu_kill
    console_tail "$console"
    die "the guest did not finish within ${limit}s (last guest step: $(tail -n 1 "$steps" 2>/dev/null || echo none))"
  fi
  wait "$qemu_pid" || qrc=$?
  qemu_pid=""
  if [ "$qrc" -ne 0 ]; then
    cat "$log" >&2
    die "qemu-system-aarch64 exited with status $qrc"
  fi
  if ! grep -qx 'done' "$steps" 2>/dev/null; then
    console_tail "$console"
    die "the guest stopped before its init finished (last guest step: $(tail -n 1 "$steps" 2>/dev/null || echo none))"
  fi
}

# ---------------------------------------------------------------------------
# The release's backports, fetched without touching the machine's apt state:
# a sources file of our own on the archive URI and keyring of the machine's
# Debian sources, with lists and cache in $1 (under the build root). Sets
# bp_apt, the apt options that select it. The lists are refreshed once a day.
backports_setup() {
  local dir src uri key suite
  dir=$(realpath -m "$1")
  src=$(grep -lsx 'Types: *deb.*' /etc/apt/sources.list.d/*.sources | head -1) || true
  [ -n "$src" ] || die "no deb822 Debian sources in /etc/apt/sources.list.d"
  # The first stanza whose suites carry the release's name (not -security).
  read -r uri suite key < <(awk '
    /^URIs:/ { u = $2 } /^Suites:/ { s = $2 } /^Signed-By:/ { k = $2 }
    /^$/ { if (u != "" && s !~ /security/) { print u, s, k; exit } u = s = k = "" }
    END { if (u != "" && s !~ /security/) print u, s, k }' "$src" | head -1) || true
  [[ -n $uri && -n $suite ]] || die "cannot read the archive URI and suite from $src"
  suite=${suite%%-*}
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
  : >"$dir/sources.list"
  {
    printf 'Types: deb\nURIs: %s\nSuites: %s-backports\nComponents: main\n' "$uri" "$suite"
    printf 'Architectures: %s arm64\n' "$(dpkg --print-architecture)"
    [ -z "$key" ] || printf 'Signed-By: %s\n' "$key"
  } >"$dir/sources.list.d/backports.sources"
  bp_apt=(-o "Dir::Etc::SourceList=$dir/sources.list" -o "Dir::Etc::SourceParts=$dir/sources.list.d"
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")
  if [ -z "$(find "$dir/lists" -maxdepth 1 -name '*Packages*' -mmin -1440 2>/dev/null | head -1)" ]; then
    apt-get "${bp_apt[@]}" update -qq >"$tmp/bp-update.log" 2>&1 ||
      { cat "$tmp/bp-update.log" >&2; die "apt-get update of ${suite}-backports failed"; }
  fi
  bp_dir=$dir
}

bp_fetch() {  # package[:arch] of backports; sets deb to its .deb in $bp_dir/debs
  local p=$1 ver name=${1%%:*}
  ver=$(apt-cache "${bp_apt[@]}" policy "$p" 2>/dev/null | sed -n 's/^ *Candidate: //p') || true
  [[ -n $ver && $ver != "(none)" ]] || die "no backports version of $p"
  mkdir -p "$bp_dir/debs"
  deb=$(first_file "$bp_dir/debs/${name}_"*"${ver##*:}_"*.deb) || true
  if [ -z "$deb" ]; then
    (cd "$bp_dir/debs" && apt-get "${bp_apt[@]}" download -q "$p=$ver" >"$tmp/download.log" 2>&1) ||
      { cat "$tmp/download.log" >&2; die "apt-get download $p (backports) failed"; }
    deb=$(first_file "$bp_dir/debs/${name}_"*"${ver##*:}_"*.deb) || true
    [ -n "$deb" ] || die "apt-get download $p left no .deb in $bp_dir/debs"
  fi
}

# The backports' arm64 kernel of one flavour ("arm64", "arm64-16k"), the one
# its metapackage points at, unsigned build, unpacked into $2 (kept between
# runs: the package is large). Sets kpkg, kver, vmlinuz, moddir.
fetch_backports_kernel() {
  local flavour=$1 dir=$2
  kpkg=$(apt-cache "${bp_apt[@]}" depends "linux-image-$flavour:arm64" 2>/dev/null |
    sed -n "s/^ *Depends: \(linux-image-[0-9][^:]*-$flavour\)\(:arm64\)\{0,1\}\$/\1/p" | head -1) || true
  [ -n "$kpkg" ] || die "backports know no linux-image-$flavour:arm64 dependency"
  kpkg=$kpkg-unsigned
  kver=${kpkg#linux-image-}
  kver=${kver%-unsigned}
  vmlinuz=$dir/boot/vmlinuz-$kver
  moddir=$dir/lib/modules/$kver/kernel
  if [ ! -f "$vmlinuz" ] || [ ! -d "$moddir" ]; then
    bp_fetch "$kpkg:arm64"
    rm -rf "$dir" && mkdir -p "$dir"
    dpkg-deb -x "$deb" "$dir" || die "dpkg-deb -x $deb failed"
  fi
  [[ -f $vmlinuz && -d $moddir ]] || die "$kpkg has no vmlinuz-$kver or modules"
}

# QEMU of the backports (for its UFS host controller), unpacked into $1; its
# shared libraries are the release's own packages, installed as usual. It
# loads the modules of the system's folder, which must be its own: qemu10[]
# runs it in a private mount namespace with its module folder bound there.
qemu10_setup() {
  local dir=$1 p deps libdir
  libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)/qemu
  if [ ! -x "$dir/usr/bin/qemu-system-aarch64" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    for p in qemu-system-arm qemu-system-common qemu-system-data; do
      bp_fetch "$p"
      dpkg-deb -x "$deb" "$dir" || die "dpkg-deb -x $deb failed"
      dpkg-deb -f "$deb" Depends >>"$dir/depends"
    done
  fi
  # Depends on the release's libraries, not on the qemu packages unpacked here.
  mapfile -t deps < <(tr ',' '\n' <"$dir/depends" | sed 's/(.*)//; s/|.*//; s/ //g' |
    grep -v '^qemu-' | grep . | sort -u)
  ensure_packages "${deps[@]}" util-linux || die "could not install QEMU 10's libraries"
  mkdir -p "$libdir"
  # shellcheck disable=SC2016  # the inner sh expands them
  qemu10=(unshare --mount --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh
    "$dir$libdir" "$libdir" "$dir/usr/bin/qemu-system-aarch64" -L "$dir/usr/share/qemu")
  "${qemu10[@]}" --version | head -1 | grep -q 'version 10\.' || die "the unpacked QEMU does not run"
}
