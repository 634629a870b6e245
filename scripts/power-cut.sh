#!/usr/bin/env bash
# The power-cut check: no write the listener has answered is lost at any
# power cut. Boots the backports' arm64 kernel 6.12 (4 KiB pages) in the
# backports' qemu-system-aarch64 10 (TCG) with one UFS LU of 4096-byte
# blocks on QEMU's UFS host controller, under Linux's UFS driver, and an SD
# card that the guest reads as MMC, so that the eMMC path runs on the real
# MMC stack (512-byte sectors), both on QEMU's blklogwrites driver, which
# records every write the disk receives with its flags. One write in 16 of
# the workload is a largest request (128 blocks) whose data starts 512 bytes
# into the client's scattered shared buffer: 129 pages, one over the UFS
# host's 128 segments, so SG_IO refuses it and the listener falls back to the
# block node. In the guest the daemon serves the real disks and a
# secure-side client (tests/powercut/client.cpp) issues the plan's writes,
# leaving a marker of the answered count after each answer, which it holds
# until the marker is written. On the host:
#  - record: the UFS LU must show a volatile cache ("write back") and every
#    path (SG_IO, SG_IO refused, the block node) must serve writes; the
#    records are replayed to every crash point, every value each sector may
#    hold there, under a volatile write cache, or none where the guest's
#    kernel sees none (the MMC card's, seen so far, "write through")
#    (tests/powercut/check.cpp);
#  - cuts: QEMU is killed (SIGKILL) inside the workload, booted again on the
#    same disks, and each image is checked against the writes answered so
#    far; a boot that never reaches its cut point fails, a kill that misses
#    the workload is tried again and never counted; a last boot runs to its
#    end on the cut disks.
# GPTL_POWERCUT_FAULTS=1 then plants faults, each of which must make the
# check fail for its own reason: the library's (tests/powercut/faults/*.patch,
# applied to a scratch copy of the sources, cross-built in
# <build root>/powercut-faults) and the harness's own (a listener that
# hangs, a kill after the workload, a write-through UFS drive). One line per
# stage, a summary at the end; non-zero exit on any violation, failure or
# timeout. Needs root (loop devices, packages, a mount namespace for QEMU 10).
#
#   scripts/power-cut.sh [build root]   (default $GPTL_BUILD_ROOT or build)
#
# Uses the cross build in <build root>/arm64 (scripts/cross-aarch64.sh) and
# the backports' packages cached in <build root>/backports, as
# scripts/device-vm.sh does.
# GPTL_POWERCUT_LONG=1: more writes and cuts.
# GPTL_POWERCUT_SEED: the seed of the workload and the cut moments (printed;
# default random). GPTL_POWERCUT_KEEP=1 keeps the temporary directory.
#
# An entry script: it reads from its caller only the arguments and the
# GPTL_ variables above, and sets nothing for it. For the files it sources it
# sets prog, stage_prefix, tmp, cache and qemu[]. Its functions share, set
# in main unless another function is named:
#   root, arm, seed, writes, cuts, cut_writes   the run's settings
#   ufs_block, sd_block, disks[], types[]   the disks (pc_disk_layout)
#   checker, ird, orig, parts[]   the checker (pc_build_checker), the
#       initramfs folder (pc_make_initramfs), the original images and their
#       partitions, "first:sectors ..." by disk (pc_make_disks)
#   model[], cache_of[]   by session, the checker's model option and the
#       cache the kernel showed (pc_read_models)
#   tenths[]   by session, its time in the record boot (pc_record_run)
#   total_*, lagged, holes, torn   the figures pc_check adds up
#   pc_cut_outcome   "killed" or "ended", set by pc_boot_cut
#   initrd, ufs_cache, cut_fault   what a fault changes, in its subshell: the
#       initramfs, the UFS drive's cache mode, "hang" or "late" in a cut
#   pc_shown   the file pc_lib_fault lists the violations it saw in, set by
#       pc_try_fault; faults_tried, faults_caught (pc_plant_faults)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
. scripts/vm-lib.sh

main() {
  prog=power-cut
  stage_prefix=power-cut
  stage_begin
  root=${1:-${GPTL_BUILD_ROOT:-build}}
  [ "$(id -u)" -eq 0 ] || die "needs root (loop devices for a 4096-byte GPT, packages)"
  arm=$(realpath -m "$root/arm64")
  cache=$root/device-cache
  vm_img_cross_check "$arm" "$root" libgpt_listener.so tools/gpt_listenerd tests/powercut/gptl_powercut_client
  seed=${GPTL_POWERCUT_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
  [[ $seed =~ ^[0-9]+$ ]] || die "GPTL_POWERCUT_SEED must be a number, not '$seed'"
  if [ -n "${GPTL_POWERCUT_LONG:-}" ]; then
    writes=4000 cuts=10 cut_writes=2000
  else
    writes=800 cuts=3 cut_writes=300
  fi
  RANDOM=$((seed % 32768))
  pc_disk_layout

  tmp=$(mktemp -d "${TMPDIR:-/tmp}/gptl-powercut.XXXXXX")
  vm_stage_trap GPTL_POWERCUT_KEEP
  total_answered=0 total_points=0 total_states=0 total_violations=0 total_cuts=0 total_images=0
  lagged=0 holes=0 torn=0 ufs_cache=writeback initrd=$tmp/initrd.gz cut_fault=""
  declare -gA model=() cache_of=() tenths=()
  pc_fetch_packages
  pc_build_checker
  pc_make_initramfs
  pc_make_disks
  pc_record_run
  pc_cut_runs
  [ -z "${GPTL_POWERCUT_FAULTS:-}" ] || pc_plant_faults
  stage end
  echo "   real cuts count only kills that landed inside a workload; images checked, the disks written in a round."
  echo "   SIGKILL keeps every write QEMU completed (its host files skip flushes, the host keeps the rest), so the"
  echo "   cuts show what the guest had not yet sent, never what a disk's cache loses: the record's replay does."
  echo "== power-cut: summary: ${summary[*]}; writes answered $total_answered, crash points checked $total_points," \
    "sector states checked $total_states, real cuts $total_cuts (images checked $total_images)," \
    "violations $total_violations, time ${SECONDS}s, seed $seed"
  [ "$total_violations" -eq 0 ] || die "$total_violations violations"
}

# ---------------------------------------------------------------------------
# The machine: QEMU 10 (backports) with its UFS host controller, one LU,
# under kernel 6.12's UFS driver, and an SD card that the guest reads as MMC
# (so the eMMC path runs on the real MMC stack); both disks on blklogwrites.
# The drives are cache=writeback, so the LU shows the guest a volatile write
# cache and only FUA and flushes make a write durable there; the SD card's
# cache is what the kernel's MMC stack makes of the card. Flushes of the
# host's files are skipped (no-flush): the host's own durability is not under
# test. Moving the check to another controller changes this part only.
# $ufs_cache is the UFS drive's cache mode (writethrough only as a fault);
# $initrd the initramfs (a fault's own, in the fault's run).
pc_recorded_drive() {  # id, image, record, sector size, cache mode
  local id=$1 image=$2 record=$3 block=$4 mode=$5
  printf 'if=none,id=%s,cache=%s,driver=blklogwrites,log-sector-size=%s' "$id" "$mode" "$block"
  printf ',file.driver=file,file.filename=%s,file.cache.no-flush=on' "$image"
  printf ',log.driver=file,log.filename=%s,log.cache.no-flush=on' "$record"
}
pc_machine() {  # disk directory, results directory
  local d=$1 f
  # A record is a fresh file each boot, sparse and large enough for any run.
  for f in ufs sd; do
    rm -f "$d/$f.record"
    truncate -s 8G "$d/$f.record"
  done
  qemu=("${vm_pkg_qemu10[@]}")
  vm_qemu_base_args "" "$2/console.log" "$2" "$initrd"
  qemu+=(-device "ufs,id=ufs0"
    -drive "$(pc_recorded_drive ufs "$d/ufs.img" "$d/ufs.record" "$ufs_block" "$ufs_cache")"
    -device "ufs-lu,bus=ufs0,lun=0,drive=ufs"
    -device sdhci-pci
    -drive "$(pc_recorded_drive sd "$d/sd.img" "$d/sd.record" "$sd_block" writeback)"
    -device "sd-card,drive=sd")
}
# Where a boot's whole console is, for its failure lines.
pc_console_where() {  # results directory
  echo "$1/console.log, kept only with GPTL_POWERCUT_KEEP=1"
}
# The disks: disk name, size, sector size, partitions (name:size) with the
# last one the markers'. Type GUIDs of the workload's partitions, in order.
pc_disk_layout() {
  ufs_block=4096 sd_block=512
  disks=("ufs 16M $ufs_block pc_a:4M pc_b:4M pc_c:2M pc_mark:256K"
    "sd 16M $sd_block pc_a:1M pc_b:1M pc_c:512K pc_mark:32K")
  types=(54EEE753-BB5B-450A-B9CE-3E42C966E314 D11B899B-2AB6-4684-B862-96EE3C14ED1E
    EA15EC9A-CCCA-4261-980E-5D86205BDF3E 856E637B-512E-491D-921A-F6BE6DCF8569)
}

# The disk a session runs on: the UFS LU, or the SD card that plays the eMMC.
pc_disk() {  # session
  case $1 in
  ufs) echo ufs ;;
  emmc) echo sd ;;
  *) die "no session $1" ;;
  esac
}
# A disk's sector size.
pc_block() {  # disk
  if [ "$1" = ufs ]; then echo "$ufs_block"; else echo "$sd_block"; fi
}
# The first write number of a session in cut round $1 (the last round's
# too): apart in every round and session, so no two write the same data.
pc_round_base() {  # round, session
  local base=$(($1 * 1000000))
  [ "$2" = ufs ] || base=$((base + 500000))
  echo "$base"
}
# The sector of a session's marker in slot $2 of the disk's last partition.
pc_marker() {  # session, slot
  local p mark i=0
  for p in ${parts[$(pc_disk "$1")]}; do
    i=$((i + 1))
    mark=${p%%:*}
  done
  [ "$i" -eq 4 ] || die "the $1 session's disk has $i partitions, not 4"
  echo $((mark + $2))
}
# A line of /results/sessions (tests/powercut/guest_init.sh reads it): the
# session, its disk's kind, its plan, and "hang" when $2 says so.
pc_session_line() {  # session, [hang]
  echo "$1 $1 /results/$1.plan${2:+ $2}"
}

pc_fetch_packages() {
  stage packages "cpio, gdisk, g++; busybox and bash of the release; QEMU 10 and kernel 6.12 of its backports"
  ensure_packages cpio gdisk util-linux g++ xz-utils || die "could not install the host packages"
  dpkg --print-foreign-architectures | grep -qx arm64 ||
    die "arm64 is not a dpkg architecture here: run scripts/cross-aarch64.sh first"
  vm_pkg_versions=()
  vm_pkg_guest_packages "$tmp/pkgs" busybox-static bash libtinfo6
  vm_pkg_backports_setup "$root/backports"
  vm_pkg_qemu10_setup "$root/backports/qemu10"
  vm_pkg_backports_kernel arm64 "$root/backports/kernel-arm64"
  vm_pkg_versions+=("$("${vm_pkg_qemu10[@]}" --version | head -1)" "$vm_pkg_kernel (backports)")
  printf '   %s\n' "${vm_pkg_versions[@]}"
  echo "   seed $seed (GPTL_POWERCUT_SEED=$seed repeats this run)"
}

pc_build_checker() {
  stage checker "the host's checker, built from tests/powercut"
  checker=$root/powercut/gptl_powercut_check
  mkdir -p "$root/powercut"
  g++ -std=c++20 -O2 -Wall -Wextra -Werror -Iinclude -Itests/support -o "$checker" \
    tests/powercut/check.cpp tests/powercut/check_main.cpp || die "the checker does not build"
}

pc_make_initramfs() {
  stage initramfs "busybox, the modules and their dependencies, the guest's init"
  vm_img_modules 9pnet_virtio 9p sd_mod ufshcd_pci sdhci_pci
  ird=$tmp/initramfs
  vm_img_initramfs "$ird" "$arm" "$tmp/pkgs"
  cp tests/powercut/guest_init.sh "$ird/init"
  chmod 755 "$ird/init"
  vm_img_pack "$ird" "$initrd"
  echo "   ${#vm_img_order[@]} modules: ${vm_img_order[*]}"
}

pc_make_disks() {
  local line name size block layout f dev args k p i
  stage disks "a GPT on each disk with sgdisk: three partitions to write, one for the markers"
  orig=$tmp/orig
  mkdir -p "$orig"
  declare -gA parts=()
  for line in "${disks[@]}"; do
    read -r name size block layout <<<"$line"
    f=$orig/$name.img
    truncate -s "$size" "$f"
    dev=$f
    if [ "$block" != 512 ]; then
      dev=$(losetup --find --show -b "$block" "$f") || die "losetup -b $block failed on $f"
      vm_stage_loops+=("$dev")
    fi
    args=(-o -a 64)
    k=0
    for p in $layout; do
      k=$((k + 1))
      args+=(-n "$k:0:+${p#*:}" -t "$k:${types[k - 1]}" -c "$k:${p%%:*}")
    done
    sgdisk "${args[@]}" "$dev" >"$tmp/sgdisk.log" 2>&1 || { cat "$tmp/sgdisk.log" >&2; die "sgdisk failed on $name"; }
    parts[$name]=""
    for i in $(seq 1 "$k"); do
      vm_img_sgdisk_part "$dev" "$i" "$name"
      parts[$name]+="$vm_img_part_first:$((vm_img_part_last - vm_img_part_first + 1)) "
    done
    if [ "$dev" != "$f" ]; then
      losetup -d "$dev" || die "could not detach $dev"
      vm_stage_loops=()
    fi
    echo "   $name: $size, $block-byte sectors, partitions (first:sectors) ${parts[$name]}"
  done
}

# The plan of one session in the file $1: the disk's first three
# partitions, the marker in slot $5 of the last; write numbers start at $4.
pc_plan() {  # file, session, writes, base, marker slot
  local file=$1 s=$2 n=$3 base=$4 slot=$5 disk mark p i=0
  disk=$(pc_disk "$s")
  mark=$(pc_marker "$s" "$slot")
  {
    echo "sector_size $(pc_block "$disk")"
    echo "seed $seed"
    echo "writes $n"
    echo "base $base"
    for p in ${parts[$disk]}; do
      [ $i -ge 3 ] || echo "part ${types[i]} ${p%%:*} ${p#*:}"
      i=$((i + 1))
    done
    echo "marker $mark"
  } >"$file"
}

# The answered count of the marker at byte offset $2 of image $1 (0 before
# the first), as QEMU has written it to the image.
pc_marker_count() {  # image, byte offset
  od -An -t u8 -j "$(($2 + 16))" -N 8 "$1" | tr -d ' '
}

# Boots on the disks in $1 with the sessions in $2/sessions, to the end.
pc_boot() {  # disk directory, results directory
  pc_machine "$1" "$2"
  vm_qemu_run 600 "$2/console.log" "$2/steps" "$2/qemu.log" "$(pc_console_where "$2")"
}

# Boots on the disks in $1 and kills QEMU (SIGKILL) a number of tenths of a
# second after the marker at a byte offset of an image first says a number
# of writes were answered. A boot that does not get there within the limit
# fails: a hang is no cut. Sets pc_cut_outcome: "killed", or "ended" when
# the guest ended first.
pc_boot_cut() {  # disk directory, results directory, image, marker offset, trigger, tenths, limit
  local d=$1 r=$2 image=$3 offset=$4 trigger=$5 later=$6 limit=$7 deadline
  pc_machine "$d" "$r"
  vm_qemu_start "$r/qemu.log"
  deadline=$((SECONDS + limit))
  while kill -0 "$vm_qemu_pid" 2>/dev/null && [ "$(pc_marker_count "$image" "$offset")" -lt "$trigger" ]; do
    if [ $SECONDS -ge $deadline ]; then
      vm_qemu_kill
      vm_qemu_console_tail "$r/console.log" "$(pc_console_where "$r")"
      die "the guest never reached its cut point within $limit s: the marker says" \
        "$(pc_marker_count "$image" "$offset") of the $trigger answered writes awaited" \
        "(last guest step: $(vm_qemu_last_step "$r/steps"))"
    fi
    sleep 0.05
  done
  sleep "$((later / 10)).$((later % 10))"
  if kill -0 "$vm_qemu_pid" 2>/dev/null; then
    vm_qemu_kill
    pc_cut_outcome=killed
  else
    wait "$vm_qemu_pid" || true
    vm_qemu_pid=""
    pc_cut_outcome=ended
  fi
}

# The status a session of the results directory $1 exited with; nothing
# while it ran.
pc_session_status() {  # results directory, session
  [ ! -e "$1/status" ] || awk -v n="$2" '$1 == n { print $2 }' "$1/status"
}

# Every session of a boot that ran to its end must have exited 0.
pc_sessions_ok() {  # results directory
  local name rc
  while read -r name rc; do
    if [ "$rc" != 0 ]; then
      sed 's/^/  | /' "$1/$name.log" | tail -n 40 >&2
      die "session $name exited with status $rc"
    fi
  done <"$1/status"
  [ "$(wc -l <"$1/status")" = "$(wc -l <"$1/sessions")" ] || die "not every session in $1 ended"
}

# The cache each disk shows the guest's kernel, and the model that follows:
# a volatile cache ("write back"), where only FUA and flushes make a write
# durable, or none, where a write is durable once received. The UFS LU must
# show one, or FUA goes untested; the card's is what its stack makes of it.
pc_read_models() {  # results directory
  local s mode
  for s in ufs emmc; do
    mode=$(sed -n 's/^write_cache: //p' "$1/$s.log")
    case $mode in
    "write back") model[$s]="" ;;
    "write through") model[$s]=--write-through ;;
    *) die "session $s did not say what cache its disk has" ;;
    esac
    cache_of[$s]=$mode
  done
  [ "${cache_of[ufs]}" = "write back" ] ||
    die "the UFS LU shows the kernel its cache as '${cache_of[ufs]}', not 'write back': FUA would go untested"
}

# Each path of the listener must have served writes: on UFS SG_IO, SG_IO
# refused (the unaligned largest requests) and the block node after it; on
# the eMMC the block node.
pc_coverage_ok() {  # results directory
  local line sg block refused
  line=$(grep '^writes:' "$1/ufs.log") || die "the ufs session did not count its writes"
  read -r _ _ sg _ block _ refused <<<"$line"
  if [ "$sg" -eq 0 ] || [ "$refused" -eq 0 ] || [ "$block" -eq 0 ]; then
    die "on UFS every path must serve writes: SG_IO $sg, SG_IO refused $refused, block node $block"
  fi
  line=$(grep '^writes:' "$1/emmc.log") || die "the emmc session did not count its writes"
  read -r _ _ _ _ block _ <<<"$line"
  [ "$block" -gt 0 ] || die "the eMMC disk was not written"
}

# The checker on a session's record: its plan, the record, the image
# before, the options after (--cut) and the session's model.
pc_checker_log() {  # session, plan, record, image before, options...
  local s=$1 opts=()
  shift
  [ -z "${model[$s]}" ] || opts=("${model[$s]}")
  "$checker" log "$@" "${opts[@]}"
}

# Runs the checker on a session's record ("log" and pc_checker_log's
# arguments) or on an image ("image" and the checker's); adds its figures to
# the totals (an image's answered writes are those of its records, counted
# there); prints its line.
pc_check() {  # label, log or image, arguments...
  local label=$1 kind=$2 out rc=0 a p st v e c rest last
  shift 2
  if [ "$kind" = log ]; then
    out=$(pc_checker_log "$@") || rc=$?
  else
    out=$("$checker" image "$@") || rc=$?
  fi
  [ $rc -le 1 ] || die "the checker could not run on $label: $out"
  head -n 8 <<<"   $label: $out"
  read -r a p st v < <(sed -n '1s/^answered=\([0-9]*\) points=\([0-9]*\) states=\([0-9]*\) violations=\([0-9]*\).*/\1 \2 \3 \4/p' <<<"$out") || true
  [ -n "${v:-}" ] || die "the checker's line on $label is not understood: $out"
  if [ "$kind" = image ]; then
    a=0
    total_images=$((total_images + 1))
  else
    # A header behind the walk is expected after a kill; data past the walk
    # is a hole in the record (a violation after a clean exit).
    # A last entry torn by the kill is one QEMU was still writing.
    read -r e c rest last < <(sed -n '1s/.* entries=\([0-9]*\) header_count=\([0-9a-z]*\) past_end=\([^ ]*\) last=\([a-z]*\).*/\1 \2 \3 \4/p' <<<"$out") || true
    [ -n "${last:-}" ] || die "the checker's line on $label does not describe the record: $out"
    [ "$c" = none ] || [ "$c" -ge "$e" ] || lagged=$((lagged + 1))
    [ "$rest" = zero ] || holes=$((holes + 1))
    [ "$last" = whole ] || torn=$((torn + 1))
  fi
  total_answered=$((total_answered + a)) total_points=$((total_points + p))
  total_states=$((total_states + st)) total_violations=$((total_violations + v))
}

# Both sessions of $2 writes on fresh disks in $1, to their end.
pc_full_boot() {  # directory, writes
  local s
  mkdir -p "$1/disks" "$1/results"
  cp --sparse=always "$orig"/*.img "$1/disks/"
  : >"$1/results/sessions"
  for s in ufs emmc; do
    pc_plan "$1/results/$s.plan" "$s" "$2" 0 0
    pc_session_line "$s" >>"$1/results/sessions"
  done
  pc_boot "$1/disks" "$1/results"
  pc_sessions_ok "$1/results"
}

pc_record_run() {
  local run s disk start
  stage record "$writes writes per disk, every write recorded; every value each sector may hold at every crash point"
  run=$tmp/record
  start=$SECONDS
  pc_full_boot "$run" "$writes"
  pc_read_models "$run/results"
  pc_coverage_ok "$run/results"
  for s in ufs emmc; do
    echo "   $s: $(grep '^writes:' "$run/results/$s.log"); its cache as the kernel sees it: ${cache_of[$s]};" \
      "$(sed -n 's/^shared buffer: //p' "$run/results/$s.log")"
  done
  # Each session's duration in the guest, for placing the cuts and bounding
  # the wait for them.
  read -r 'tenths[ufs]' 'tenths[emmc]' < <(awk '{ t[$1] = $2 }
    END { printf "%d %d\n", (t["emmc"] - t["ufs"]) * 10, (t["done"] - t["emmc"]) * 10 }' "$run/results/times")
  echo "   boot to done $((SECONDS - start))s; in the guest the ufs session took $((tenths[ufs] / 10))s," \
    "the emmc one $((tenths[emmc] / 10))s"
  for s in ufs emmc; do
    disk=$(pc_disk "$s")
    pc_check "$s record" log "$s" "$run/results/$s.plan" "$run/disks/$disk.record" "$orig/$disk.img"
  done
}

# Cut round $5 on the disks in $1, its results in $2: a session of $4
# writes killed once a random number of them were answered. The kill must
# land inside the workload: the session still running, at least the
# trigger's writes answered and not all of them. One that misses is tried
# again on the disks as they were, three tries in all, and never counts as
# a cut. Prints what the cut was. $cut_fault, the harness's own faults:
# "hang" stops the listener partway, "late" kills once every write was
# answered.
pc_cut_round() {  # disk directory, results directory, session, writes, round
  local d=$1 r=$2 s=$3 n=$4 round=$5 disk image offset try after jitter jmax limit at rc why flag=""
  disk=$(pc_disk "$s")
  image=$d/$disk.img
  offset=$(($(pc_marker "$s" "$round") * $(pc_block "$disk")))
  mkdir -p "$r/before"
  cp --sparse=always "$d"/*.img "$r/before/"
  pc_plan "$r/$s.plan" "$s" "$n" "$(pc_round_base "$round" "$s")" "$round"
  [ "$cut_fault" != hang ] || flag=hang
  pc_session_line "$s" "$flag" >"$r/sessions"
  # The boot and three times the session's share of its measured time.
  limit=$((60 + 3 * tenths[$s] * n / writes / 10))
  for try in 1 2 3; do
    # Once a random number of writes (2 to 60% of them) was answered, and a
    # random moment later: up to half a second, or half the time the rest
    # of the writes took in the record boot, if less.
    after=$((2 + (RANDOM * 32768 + RANDOM) % (n * 6 / 10 - 1)))
    jmax=$((tenths[$s] * (n - after) / writes / 2))
    [ "$jmax" -le 5 ] || jmax=5
    jitter=$((RANDOM % (jmax + 1)))
    case $cut_fault in
    hang) after=$((n * 9 / 10)) ;;
    late) after=$n jitter=5 ;;
    esac
    rm -f "$r/status" "$r/steps" "$r/times"
    cp --sparse=always "$r/before"/*.img "$d/"
    pc_boot_cut "$d" "$r" "$image" "$offset" "$after" "$jitter" "$limit"
    at=$(pc_marker_count "$image" "$offset")
    rc=$(pc_session_status "$r" "$s")
    if [ "$pc_cut_outcome" = ended ]; then
      [ "$rc" = 0 ] || die "the $s session exited with status ${rc:-none} before its cut point"
      why="the guest ended first"
    elif [ -n "$rc" ]; then
      # A session that failed before the kill is a failure, not a miss.
      [ "$rc" = 0 ] || die "the $s session exited with status $rc before the kill"
      why="the $s session had ended (status $rc)"
    elif [ "$at" -lt "$after" ]; then
      die "the $s session's marker went back from $after to $at answered writes at the kill"
    elif [ "$at" -ge "$n" ]; then
      why="all $n writes had been answered"
    else
      echo "   round $round: killed 0.${jitter}s after write $after of the $s session was answered;" \
        "$at answered at the kill"
      total_cuts=$((total_cuts + 1))
      return 0
    fi
    echo "   the kill after write $after of $n missed the workload: $why (try $try of 3)"
  done
  die "no kill of the $s session landed inside its workload in 3 tries"
}

pc_cut_runs() {
  local live round r s disk written
  stage cuts "$cuts boots killed inside a session's writes, then one to its end, on the same disks"
  live=$tmp/cuts
  mkdir -p "$live/disks"
  cp --sparse=always "$orig"/*.img "$live/disks/"
  local -A plans_of=([ufs]="" [emmc]="")
  for round in $(seq 0 "$cuts"); do
    r=$live/round$round
    mkdir -p "$r"
    if [ "$round" -lt "$cuts" ]; then
      # A cut boot runs one session, the two by turns.
      s=$([ $((round % 2)) = 0 ] && echo ufs || echo emmc)
      disk=$(pc_disk "$s")
      pc_cut_round "$live/disks" "$r" "$s" "$cut_writes" "$round"
      plans_of[$s]+=" $r/$s.plan"
      pc_check "round $round $s record" log "$s" "$r/$s.plan" "$live/disks/$disk.record" \
        "$r/before/$disk.img" --cut
      written=("$s")
    else
      mkdir -p "$r/before"
      cp --sparse=always "$live/disks"/*.img "$r/before/"
      : >"$r/sessions"
      for s in ufs emmc; do
        pc_plan "$r/$s.plan" "$s" 100 "$(pc_round_base "$round" "$s")" "$round"
        pc_session_line "$s" >>"$r/sessions"
        plans_of[$s]+=" $r/$s.plan"
      done
      pc_boot "$live/disks" "$r"
      pc_sessions_ok "$r"
      echo "   round $round: both sessions ran to their end"
      for s in ufs emmc; do
        disk=$(pc_disk "$s")
        pc_check "round $round $s record" log "$s" "$r/$s.plan" "$live/disks/$disk.record" \
          "$r/before/$disk.img"
      done
      written=(ufs emmc)
    fi
    # The images of the disks this round wrote, against every round so far.
    for s in "${written[@]}"; do
      disk=$(pc_disk "$s")
      # shellcheck disable=SC2086  # one word per plan
      pc_check "round $round $s image" image "$orig/$disk.img" "$live/disks/$disk.img" ${plans_of[$s]}
    done
  done
  echo "   records whose header count lagged the walk: $lagged (the checker walks the entries);" \
    "with data past the walk: $holes; with a last entry torn by the kill: $torn"
}

# ---------------------------------------------------------------------------
# The faults: each must make the check fail for its own reason. The
# library's are patches (tests/powercut/faults), applied with git apply to a
# scratch copy of the sources; their runs must end normally and show, on
# each disk a patch's "expect:" lines name, the violation named there. The
# harness's own: a listener that hangs partway, a kill after the workload,
# a UFS drive with a write-through cache. Each runs in a subshell, where a
# failing check ends the subshell only.

# Builds the patched daemon and runs both sessions on it; lists "DISK:
# DETAIL" in $pc_shown for each disk the patch names, and fails unless each
# shows the violation named.
pc_lib_fault() {  # patch file
  local name src fa r s disk pat out
  name=$(basename "$1" .patch)
  src=$scratch/$name/src
  rm -rf "${scratch:?}/$name"
  mkdir -p "$src"
  git ls-files -z | xargs -0 cp --parents -t "$src" || die "$name: cannot copy the sources"
  # A repository of its own, so that git apply patches the copy and nothing else.
  if ! (cd "$src" && git init -q && git apply --verbose) <"$1" >"$scratch/$name/apply.log" 2>&1; then
    sed 's/^/  | /' "$scratch/$name/apply.log" >&2
    die "$name: $1 does not apply to the sources; regenerate it"
  fi
  { cmake -S "$src" -B "$scratch/$name/arm64" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGPTL_BUILD_BENCH=OFF -DGPTL_BUILD_TESTS=OFF >"$scratch/$name/build.log" 2>&1 &&
    cmake --build "$scratch/$name/arm64" -j 6 --target gpt_listenerd >>"$scratch/$name/build.log" 2>&1; } ||
    { tail -n 30 "$scratch/$name/build.log" >&2; die "$name: the scratch copy does not build"; }
  # The scratch daemon and library, the unchanged client.
  fa=$(realpath "$scratch/$name/arm64")
  { mkdir -p "$fa/tests/powercut" &&
    cp "$arm/tests/powercut/gptl_powercut_client" "$fa/tests/powercut/" &&
    rm -rf "$tmp/initramfs-$name" &&
    cp -a "$ird" "$tmp/initramfs-$name" &&
    vm_img_device_conf "$tmp/initramfs-$name" "$fa"; } ||
    die "$name: cannot lay out the fault's initramfs"
  initrd=$tmp/initrd-$name.gz
  vm_img_pack "$tmp/initramfs-$name" "$initrd"
  r=$tmp/fault-$name
  pc_full_boot "$r" 200
  for s in ufs emmc; do
    disk=$(pc_disk "$s")
    out=$(pc_checker_log "$s" "$r/results/$s.plan" "$r/disks/$disk.record" "$orig/$disk.img") || true
    echo "   $s: $(head -n 1 <<<"$out")"
    pat=$(sed -n "s/^expect: $s //p" "$1")
    [ -n "$pat" ] || continue
    grep -q -- "$pat" <<<"$out" || die "no '$pat' on $s"
    echo "$s: $(grep -m 1 -- "$pat" <<<"$out" | sed 's/^ *//')" >>"$pc_shown"
  done
}

# A cut round with one of the harness's faults in it.
pc_cut_fault_run() {  # hang or late
  cut_fault=$1
  mkdir -p "$tmp/fault-$1/disks"
  cp --sparse=always "$orig"/*.img "$tmp/fault-$1/disks/"
  pc_cut_round "$tmp/fault-$1/disks" "$tmp/fault-$1/round" ufs "$cut_writes" 0
}

# A record boot with the UFS drive's cache write-through.
pc_write_through_run() {
  ufs_cache=writethrough
  pc_full_boot "$tmp/fault-write_through" 50
  pc_read_models "$tmp/fault-write_through/results"
  pc_coverage_ok "$tmp/fault-write_through/results"
}

# Runs a fault's function in a subshell, where errexit does not hold (it
# runs left of ||), so the functions die on what they need. A library fault
# ($2 empty) is caught when its run ends normally and shows its violations;
# a harness fault when the run fails and its failure's reason (die writes
# it to the fault's note) says $2.
pc_try_fault() {  # name, the failure expected, function, arguments...
  local name=$1 want=$2 out rc=0 line verdict note=$tmp/fault-$1.reason
  shift 2
  pc_shown=$tmp/fault-$name.shown
  rm -f "$note" "$pc_shown"
  out=$( (trap vm_qemu_kill EXIT; die_note=$note; "$@") 2>&1) || rc=$?
  grep '^   ' <<<"$out" | head -n 4 || true
  line=$(cat "$note" 2>/dev/null) || true
  if [ -z "$want" ]; then
    verdict="missed (${line:-its run showed no violation})"
    [ $rc -ne 0 ] || [ ! -s "$pc_shown" ] || verdict="caught ($(paste -sd ';' "$pc_shown" | sed 's/;/; /g'))"
  elif [ $rc -ne 0 ] && grep -q -- "$want" <<<"$line"; then
    verdict="caught ($line)"
  else
    verdict="missed (${line:-the check passed})"
  fi
  faults_tried=$((faults_tried + 1))
  case $verdict in caught*) faults_caught=$((faults_caught + 1)) ;; esac
  echo "fault $name: $verdict"
}

pc_plant_faults() {
  local patch
  stage faults "each fault planted, the library's from tests/powercut/faults; the check must fail on each"
  scratch=$(realpath -m "$root/powercut-faults")
  faults_caught=0 faults_tried=0
  for patch in tests/powercut/faults/*.patch; do
    pc_try_fault "$(basename "$patch" .patch)" "" pc_lib_fault "$patch"
  done
  pc_try_fault listener_hangs "never reached its cut point" pc_cut_fault_run hang
  pc_try_fault kill_after_workload "landed inside its workload" pc_cut_fault_run late
  pc_try_fault ufs_write_through "not 'write back'" pc_write_through_run
  echo "faults caught: $faults_caught of $faults_tried"
  [ "$faults_caught" -eq "$faults_tried" ] || die "the check missed $((faults_tried - faults_caught)) of $faults_tried faults"
}

main "$@"
