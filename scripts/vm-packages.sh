# shellcheck shell=bash
# Sourced by the scripts that boot arm64 guests: the release's arm64
# packages fetched into a cache and unpacked, and the release's backports
# fetched without touching the machine's apt state (backports_setup,
# bp_fetch), their 6.12 kernels (fetch_backports_kernel) and QEMU 10 with its
# UFS host controller, run in a mount namespace of its own (qemu10_setup sets
# qemu10[]). Needs scripts/packages.sh and scripts/vm-stage.sh.
#
# The caller sets cache (where the release's .debs are kept) and tmp.
# shellcheck disable=SC2154  # cache and tmp are the caller's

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

# Sets deb to the .deb in folder $1 whose name matches the glob $2,
# downloaded there first by apt-get with the arguments after $4 when none
# does. $3 names the package in failure lines, $4 is added where the
# download fails.
cached_deb() {  # folder, glob, package, what a failed download adds, apt-get arguments...
  local dir=$1 glob=$2 what=$3 more=$4
  shift 4
  mkdir -p "$dir"
  # shellcheck disable=SC2086  # the glob is expanded here
  deb=$(first_file "$dir"/$glob) || true
  [ -z "$deb" ] || return 0
  (cd "$dir" && apt-get "$@" >"$tmp/download.log" 2>&1) ||
    { cat "$tmp/download.log" >&2; die "apt-get download $what$more failed"; }
  # shellcheck disable=SC2086  # $glob is a pattern, expanded here
  deb=$(first_file "$dir"/$glob) || true
  [ -n "$deb" ] || die "apt-get download $what left no .deb in $dir"
}

fetch() {  # package (arch arm64); sets deb to its .deb in the cache
  local p=$1 ver
  ver=${candidate[$p]:-}
  [ -n "$ver" ] || ver=$(apt_lookup policy "$p:arm64" | sed -n 's/^ *Candidate: //p') || true
  [[ -n $ver && $ver != "(none)" ]] || die "no candidate version of $p:arm64"
  cached_deb "$cache" "${p}_*${ver##*:}_arm64.deb" "$p:arm64" "" download -q "$p:arm64"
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
  kernel_paths "$pkgs"
  kernel_found
}

# The kernel package $kpkg unpacked in $1: sets kver, vmlinuz and moddir.
kernel_paths() {
  kver=${kpkg#linux-image-}
  kver=${kver%-unsigned}
  vmlinuz=$1/boot/vmlinuz-$kver
  moddir=$1/lib/modules/$kver/kernel
}
kernel_found() { [[ -f $vmlinuz && -d $moddir ]] || die "$kpkg has no vmlinuz-$kver or modules"; }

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
  cached_deb "$bp_dir/debs" "${name}_*${ver##*:}_*.deb" "$p" " (backports)" "${bp_apt[@]}" download -q "$p=$ver"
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
  kernel_paths "$dir"
  if [ ! -f "$vmlinuz" ] || [ ! -d "$moddir" ]; then
    bp_fetch "$kpkg:arm64"
    rm -rf "$dir" && mkdir -p "$dir"
    dpkg-deb -x "$deb" "$dir" || die "dpkg-deb -x $deb failed"
  fi
  kernel_found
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
