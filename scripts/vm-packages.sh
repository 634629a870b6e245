# shellcheck shell=bash
# Sourced by the scripts that boot arm64 guests: the release's arm64
# packages fetched into a cache and unpacked, and the release's backports
# fetched without touching the machine's apt state (vm_pkg_backports_setup,
# vm_pkg_bp_fetch), their 6.12 kernels (vm_pkg_backports_kernel) and QEMU 10
# with its UFS host controller, run in a mount namespace of its own
# (vm_pkg_qemu10_setup). Needs scripts/lib.sh.
#
# The caller sets:
#   cache, tmp        where the release's .debs are kept; its temporary directory
# This file sets:
#   vm_pkg_deb        the .deb the last vm_pkg_fetch or vm_pkg_bp_fetch found
#   vm_pkg_kernel, vm_pkg_kver, vm_pkg_vmlinuz, vm_pkg_moddir
#                     the kernel's package, version, image and modules'
#                     folder (vm_pkg_guest_base, vm_pkg_backports_kernel)
#   vm_pkg_versions[] "name version" of each package unpacked (the caller
#                     empties it and may add its own)
#   vm_pkg_bp_apt[], vm_pkg_bp_dir   the apt options that select the
#                     backports, and their folder (vm_pkg_backports_setup)
#   vm_pkg_qemu10[]   the command that runs QEMU 10 (vm_pkg_qemu10_setup)
# Its own state (vm_pkg_candidate[], vm_pkg_lists_fresh) carries the prefix
# too.
# shellcheck disable=SC2154  # cache and tmp are the caller's

vm_pkg_lists_fresh=""
vm_pkg_apt_lookup() {  # apt-cache with the lists refreshed once if it knows nothing
  local out
  if ! out=$(apt-cache "$@" 2>/dev/null) || [ -z "$out" ]; then
    [ -n "$vm_pkg_lists_fresh" ] || { apt-get update -qq || die "apt-get update failed"; vm_pkg_lists_fresh=1; }
    out=$(apt-cache "$@" 2>/dev/null) || return 1
  fi
  printf '%s\n' "$out"
}

declare -A vm_pkg_candidate=()
vm_pkg_candidates() {  # packages (arch arm64): their candidate versions in one apt-cache call
  local name ver
  while read -r name ver; do vm_pkg_candidate[$name]=$ver; done < <(
    vm_pkg_apt_lookup policy "${@/%/:arm64}" | awk '/^[^ ].*:$/ { sub(/:arm64:$/, ""); sub(/:$/, ""); p = $0 }
      /^ *Candidate: / { print p, $2 }') || true
}

vm_pkg_first_file() { [ -e "$1" ] && printf '%s\n' "$1"; }  # a glob's first match

# Sets vm_pkg_deb to the .deb in folder $1 whose name matches the glob $2,
# downloaded there first by apt-get with the arguments after $4 when none
# does. $3 names the package in failure lines, $4 is added where the
# download fails.
vm_pkg_cached_deb() {  # folder, glob, package, what a failed download adds, apt-get arguments...
  local dir=$1 glob=$2 what=$3 more=$4
  shift 4
  mkdir -p "$dir"
  # shellcheck disable=SC2086  # the glob is expanded here
  vm_pkg_deb=$(vm_pkg_first_file "$dir"/$glob) || true
  [ -z "$vm_pkg_deb" ] || return 0
  (cd "$dir" && apt-get "$@" >"$tmp/download.log" 2>&1) ||
    { cat "$tmp/download.log" >&2; die "apt-get download $what$more failed"; }
  # shellcheck disable=SC2086  # $glob is a pattern, expanded here
  vm_pkg_deb=$(vm_pkg_first_file "$dir"/$glob) || true
  [ -n "$vm_pkg_deb" ] || die "apt-get download $what left no .deb in $dir"
}

vm_pkg_fetch() {  # package (arch arm64); sets vm_pkg_deb to its .deb in the cache
  local p=$1 ver
  ver=${vm_pkg_candidate[$p]:-}
  [ -n "$ver" ] || ver=$(vm_pkg_apt_lookup policy "$p:arm64" | sed -n 's/^ *Candidate: //p') || true
  [[ -n $ver && $ver != "(none)" ]] || die "no candidate version of $p:arm64"
  vm_pkg_cached_deb "$cache" "${p}_*${ver##*:}_arm64.deb" "$p:arm64" "" download -q "$p:arm64"
}

# The release's arm64 kernel (the one the metapackage points at, in its
# unsigned build: modules and vmlinuz in one package), busybox and bash,
# unpacked into $1. Sets the kernel's variables and vm_pkg_versions[].
vm_pkg_guest_base() {  # folder
  local pkgs=$1
  vm_pkg_kernel=$(vm_pkg_apt_lookup depends linux-image-arm64:arm64 |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*-arm64\)\(:arm64\)\{0,1\}$/\1/p' | head -1) ||
    true
  [ -n "$vm_pkg_kernel" ] || die "apt knows no linux-image-arm64:arm64 dependency (apt-get update?)"
  vm_pkg_kernel=$vm_pkg_kernel-unsigned
  vm_pkg_versions=()
  vm_pkg_guest_packages "$pkgs" "$vm_pkg_kernel" busybox-static bash libtinfo6
  vm_pkg_kernel_paths "$pkgs"
  vm_pkg_kernel_found
}

# The kernel package $vm_pkg_kernel unpacked in $1: sets vm_pkg_kver,
# vm_pkg_vmlinuz and vm_pkg_moddir.
vm_pkg_kernel_paths() {  # folder
  vm_pkg_kver=${vm_pkg_kernel#linux-image-}
  vm_pkg_kver=${vm_pkg_kver%-unsigned}
  vm_pkg_vmlinuz=$1/boot/vmlinuz-$vm_pkg_kver
  vm_pkg_moddir=$1/lib/modules/$vm_pkg_kver/kernel
}
vm_pkg_kernel_found() {
  [[ -f $vm_pkg_vmlinuz && -d $vm_pkg_moddir ]] || die "$vm_pkg_kernel has no vmlinuz-$vm_pkg_kver or modules"
}

# The release's arm64 packages named, unpacked into $1; appends "name
# version" of each to vm_pkg_versions[].
vm_pkg_guest_packages() {  # folder, packages...
  local pkgs=$1 p
  shift
  mkdir -p "$pkgs"
  vm_pkg_candidates "$@"
  for p in "$@"; do
    vm_pkg_fetch "$p"
    dpkg-deb -x "$vm_pkg_deb" "$pkgs" || die "dpkg-deb -x $vm_pkg_deb failed"
    vm_pkg_versions+=("$p $(dpkg-deb -f "$vm_pkg_deb" Version)")
  done
}

# The release's backports, fetched without touching the machine's apt state:
# a sources file of our own on the archive URI and keyring of the machine's
# Debian sources, with lists and cache in $1 (under the build root). Sets
# vm_pkg_bp_apt[]. The lists are refreshed once a day.
vm_pkg_backports_setup() {  # folder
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
  vm_pkg_bp_apt=(-o "Dir::Etc::SourceList=$dir/sources.list" -o "Dir::Etc::SourceParts=$dir/sources.list.d"
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")
  if [ -z "$(find "$dir/lists" -maxdepth 1 -name '*Packages*' -mmin -1440 2>/dev/null | head -1)" ]; then
    apt-get "${vm_pkg_bp_apt[@]}" update -qq >"$tmp/bp-update.log" 2>&1 ||
      { cat "$tmp/bp-update.log" >&2; die "apt-get update of ${suite}-backports failed"; }
  fi
  vm_pkg_bp_dir=$dir
}

vm_pkg_bp_fetch() {  # package[:arch] of backports; sets vm_pkg_deb to its .deb in $vm_pkg_bp_dir/debs
  local p=$1 ver name=${1%%:*}
  ver=$(apt-cache "${vm_pkg_bp_apt[@]}" policy "$p" 2>/dev/null | sed -n 's/^ *Candidate: //p') || true
  [[ -n $ver && $ver != "(none)" ]] || die "no backports version of $p"
  vm_pkg_cached_deb "$vm_pkg_bp_dir/debs" "${name}_*${ver##*:}_*.deb" "$p" " (backports)" \
    "${vm_pkg_bp_apt[@]}" download -q "$p=$ver"
}

# The backports' arm64 kernel of one flavour ("arm64", "arm64-16k"), the one
# its metapackage points at, unsigned build, unpacked into $2 (kept between
# runs: the package is large). Sets the kernel's variables.
vm_pkg_backports_kernel() {  # flavour, folder
  local flavour=$1 dir=$2
  vm_pkg_kernel=$(apt-cache "${vm_pkg_bp_apt[@]}" depends "linux-image-$flavour:arm64" 2>/dev/null |
    sed -n "s/^ *Depends: \(linux-image-[0-9][^:]*-$flavour\)\(:arm64\)\{0,1\}\$/\1/p" | head -1) || true
  [ -n "$vm_pkg_kernel" ] || die "backports know no linux-image-$flavour:arm64 dependency"
  vm_pkg_kernel=$vm_pkg_kernel-unsigned
  vm_pkg_kernel_paths "$dir"
  if [ ! -f "$vm_pkg_vmlinuz" ] || [ ! -d "$vm_pkg_moddir" ]; then
    vm_pkg_bp_fetch "$vm_pkg_kernel:arm64"
    rm -rf "$dir" && mkdir -p "$dir"
    dpkg-deb -x "$vm_pkg_deb" "$dir" || die "dpkg-deb -x $vm_pkg_deb failed"
  fi
  vm_pkg_kernel_found
}

# QEMU of the backports (for its UFS host controller), unpacked into $1; its
# shared libraries are the release's own packages, installed as usual. It
# loads the modules of the system's folder, which must be its own:
# vm_pkg_qemu10[] runs it in a private mount namespace with its module
# folder bound there.
vm_pkg_qemu10_setup() {  # folder
  local dir=$1 p deps libdir
  libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)/qemu
  if [ ! -x "$dir/usr/bin/qemu-system-aarch64" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    for p in qemu-system-arm qemu-system-common qemu-system-data; do
      vm_pkg_bp_fetch "$p"
      dpkg-deb -x "$vm_pkg_deb" "$dir" || die "dpkg-deb -x $vm_pkg_deb failed"
      dpkg-deb -f "$vm_pkg_deb" Depends >>"$dir/depends"
    done
  fi
  # Depends on the release's libraries, not on the qemu packages unpacked here.
  mapfile -t deps < <(tr ',' '\n' <"$dir/depends" | sed 's/(.*)//; s/|.*//; s/ //g' |
    grep -v '^qemu-' | grep . | sort -u)
  ensure_packages "${deps[@]}" util-linux || die "could not install QEMU 10's libraries"
  mkdir -p "$libdir"
  # shellcheck disable=SC2016  # the inner sh expands them
  vm_pkg_qemu10=(unshare --mount --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh
    "$dir$libdir" "$libdir" "$dir/usr/bin/qemu-system-aarch64" -L "$dir/usr/share/qemu")
  "${vm_pkg_qemu10[@]}" --version | head -1 | grep -q 'version 10\.' || die "the unpacked QEMU does not run"
}
