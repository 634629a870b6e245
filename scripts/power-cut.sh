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
# leaving a marker of the answered count after each answer. On the host:
#  - record: the records are replayed to every crash point under a volatile
#    write cache, or none where the guest's kernel sees none (the LU's is
#    "write back"; the MMC card's, seen so far, "write through")
#    (tests/powercut/check.cpp);
#  - cuts: QEMU is killed (SIGKILL) at random moments of the workload, booted
#    again on the same disks, and each image is checked against the writes
#    answered so far; a last boot runs to its end on the cut disks.
# GPTL_POWERCUT_FAULTS=1 then plants each fault the check exists for in a
# scratch copy of the sources, cross-built in <build root>/powercut-faults,
# and requires the checker to report it. One line per stage, a summary at the
# end; non-zero exit on any violation, failure or timeout. Needs root
# (loop devices, packages, a mount namespace for QEMU 10).
#
#   scripts/power-cut.sh [build root]   (default $GPTL_BUILD_ROOT or build)
#
# Uses the cross build in <build root>/arm64 (scripts/cross-aarch64.sh) and
# the backports' packages cached in <build root>/backports, as
# scripts/device-vm.sh does.
# GPTL_POWERCUT_LONG=1: more writes, cuts and random replays.
# GPTL_POWERCUT_SEED: the seed of the workload, the cut moments and the
# replays (printed; default random). GPTL_POWERCUT_KEEP=1 keeps the
# temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/vm-lib.sh

main() {
  prog=power-cut
  stage_prefix=power-cut
  stages_begin
  root=${1:-${GPTL_BUILD_ROOT:-build}}
  [ "$(id -u)" -eq 0 ] || die "needs root (loop devices for a 4096-byte GPT, packages)"
  arm=$(realpath -m "$root/arm64")
  cache=$root/device-cache
  cross_build_check "$arm" "$root" libgpt_listener.so tools/gpt_listenerd tests/powercut/gptl_powercut_client
  seed=${GPTL_POWERCUT_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
  [[ $seed =~ ^[0-9]+$ ]] || die "GPTL_POWERCUT_SEED must be a number, not '$seed'"
  if [ -n "${GPTL_POWERCUT_LONG:-}" ]; then
    writes=4000 cuts=10 subsets=16 cut_writes=2000
  else
    writes=800 cuts=3 subsets=4 cut_writes=300
  fi
  RANDOM=$((seed % 32768))
  disk_layout

  tmp=$(mktemp -d "${TMPDIR:-/tmp}/gptl-powercut.XXXXXX")
  install_cleanup GPTL_POWERCUT_KEEP
  total_answered=0 total_points=0 total_subsets=0 total_violations=0 total_cuts=0 total_images=0
  fetch_packages
  build_checker
  make_initramfs
  make_disks
  record_run
  cut_runs
  [ -z "${GPTL_POWERCUT_FAULTS:-}" ] || plant_faults
  stage end
  echo "== power-cut: summary: ${summary[*]}; writes answered $total_answered, crash points checked $total_points," \
    "subsets tried $total_subsets, real cuts $total_cuts (images checked $total_images)," \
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
recorded_drive() {  # id image record sector_size
  printf 'if=none,id=%s,cache=writeback,driver=blklogwrites,log-sector-size=%s' "$1" "$4"
  printf ',file.driver=file,file.filename=%s,file.cache.no-flush=on' "$2"
  printf ',log.driver=file,log.filename=%s,log.cache.no-flush=on' "$3"
}
machine() {  # disk directory, results directory
  local d=$1 f
  # A record is a fresh file each boot, sparse and large enough for any run.
  for f in ufs sd; do
    rm -f "$d/$f.record"
    truncate -s 8G "$d/$f.record"
  done
  qemu=("${qemu10[@]}")
  qemu_base_args "" "$2/console.log" "$2"
  qemu+=(-device "ufs,id=ufs0"
    -drive "$(recorded_drive ufs "$d/ufs.img" "$d/ufs.record" "$ufs_block")"
    -device "ufs-lu,bus=ufs0,lun=0,drive=ufs"
    -device sdhci-pci
    -drive "$(recorded_drive sd "$d/sd.img" "$d/sd.record" "$sd_block")"
    -device "sd-card,drive=sd")
}
# The disks: disk name, size, sector size, partitions (name:size) with the
# last one the markers'. Type GUIDs of the workload's partitions, in order.
disk_layout() {
  ufs_block=4096 sd_block=512
  disks=("ufs 16M $ufs_block pc_a:4M pc_b:4M pc_c:2M pc_mark:256K"
    "sd 16M $sd_block pc_a:1M pc_b:1M pc_c:512K pc_mark:32K")
  types=(54EEE753-BB5B-450A-B9CE-3E42C966E314 D11B899B-2AB6-4684-B862-96EE3C14ED1E
    EA15EC9A-CCCA-4261-980E-5D86205BDF3E 856E637B-512E-491D-921A-F6BE6DCF8569)
}

fetch_packages() {
  stage packages "cpio, gdisk, g++; busybox and bash of the release; QEMU 10 and kernel 6.12 of its backports"
  ensure_packages cpio gdisk util-linux g++ xz-utils || die "could not install the host packages"
  dpkg --print-foreign-architectures | grep -qx arm64 ||
    die "arm64 is not a dpkg architecture here: run scripts/cross-aarch64.sh first"
  versions=()
  fetch_guest_packages "$tmp/pkgs" busybox-static bash libtinfo6
  backports_setup "$root/backports"
  qemu10_setup "$root/backports/qemu10"
  fetch_backports_kernel arm64 "$root/backports/kernel-arm64"
  versions+=("$("${qemu10[@]}" --version | head -1)" "$kpkg (backports)")
  printf '   %s\n' "${versions[@]}"
  echo "   seed $seed (GPTL_POWERCUT_SEED=$seed repeats this run)"
}

build_checker() {
  stage checker "the host's checker, built from tests/powercut"
  checker=$root/powercut/gptl_powercut_check
  mkdir -p "$root/powercut"
  g++ -std=c++20 -O2 -Wall -Wextra -Werror -Iinclude -Itests/support -o "$checker" \
    tests/powercut/check.cpp tests/powercut/check_main.cpp || die "the checker does not build"
}

make_initramfs() {
  stage initramfs "busybox, the modules and their dependencies, the guest's init"
  module_order "$moddir" 9pnet_virtio 9p sd_mod ufshcd_pci sdhci_pci
  ird=$tmp/initramfs
  initramfs_base "$ird" "$arm" "$tmp/pkgs"
  cp tests/powercut/guest_init.sh "$ird/init"
  chmod 755 "$ird/init"
  pack_initramfs "$ird" "$tmp/initrd.gz"
  echo "   ${#order[@]} modules: ${order[*]}"
}

make_disks() {
  local line name size block layout f dev args k p i
  stage disks "a GPT on each disk with sgdisk: three partitions to write, one for the markers"
  orig=$tmp/orig
  mkdir -p "$orig"
  declare -gA parts=()  # disk -> "first:sectors ..." in partition order
  for line in "${disks[@]}"; do
    read -r name size block layout <<<"$line"
    f=$orig/$name.img
    truncate -s "$size" "$f"
    dev=$f
    if [ "$block" != 512 ]; then
      dev=$(losetup --find --show -b "$block" "$f") || die "losetup -b $block failed on $f"
      loops+=("$dev")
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
      sgdisk_part "$dev" "$i" "$name"
      parts[$name]+="$part_first:$((part_last - part_first + 1)) "
    done
    if [ "$dev" != "$f" ]; then
      losetup -d "$dev" || die "could not detach $dev"
      loops=()
    fi
    echo "   $name: $size, $block-byte sectors, partitions (first:sectors) ${parts[$name]}"
  done
}

# The plan of one session: the disk's first three partitions, the marker in
# slot SLOT of the last; write numbers start at BASE.
plan() {  # file disk writes base slot
  local i=0 p block mark
  block=$([ "$2" = ufs ] && echo "$ufs_block" || echo "$sd_block")
  {
    echo "sector_size $block"
    echo "seed $seed"
    echo "writes $3"
    echo "base $4"
    for p in ${parts[$2]}; do
      if [ $i -lt 3 ]; then echo "part ${types[i]} ${p%%:*} ${p#*:}"; else mark=${p%%:*}; fi
      i=$((i + 1))
    done
    echo "marker $((mark + $5))"
  } >"$1"
}

# The answered count of the marker at byte offset $2 of image $1 (0 before
# the first), as QEMU has written it to the image.
marker_count() {  # image, byte offset
  od -An -t u8 -j "$(($2 + 16))" -N 8 "$1" | tr -d ' '
}

# Boots on the disks in $1 with the sessions in $2/sessions, to the end or,
# with the last four arguments, killed at a random moment: that many tenths
# of a second after the marker at byte offset $3 of the disk $4 first says
# $5 writes were answered. Sets cut (1 when killed) and ran (seconds).
boot() {  # disk directory, results directory, [marker offset, disk, count, tenths]
  local d=$1 r=$2 start=$SECONDS
  machine "$d" "$r"
  qemu_log=$r/qemu.log
  if [ -n "${3:-}" ]; then
    cut_args=("$d/$4.img" "$3" "$5")
    run_qemu_bounded 600 "$r/console.log" "$r/steps" marker_reached "$6"
  else
    run_qemu_bounded 600 "$r/console.log" "$r/steps"
  fi
  ran=$((SECONDS - start))
}
marker_reached() { [ "$(marker_count "${cut_args[0]}" "${cut_args[1]}")" -ge "${cut_args[2]}" ]; }

# Every session of a boot that ran to its end must have exited 0.
sessions_ok() {  # results directory
  local name rc
  while read -r name rc; do
    if [ "$rc" != 0 ]; then
      sed 's/^/  | /' "$1/$name.log" | tail -n 40 >&2
      die "session $name exited with status $rc"
    fi
  done <"$1/status"
}

# Runs the checker; adds its figures to the totals (an image's answered
# writes are those of its records, counted there); prints its line.
check() {  # label, checker arguments...
  local label=$1 out rc=0 a p s v
  shift
  out=$("$checker" "$@") || rc=$?
  [ $rc -le 1 ] || die "the checker could not run on $label: $out"
  last_out=$out
  head -n 8 <<<"   $label: $out"
  read -r a p s v < <(sed -n '1s/^answered=\([0-9]*\) points=\([0-9]*\) subsets=\([0-9]*\) violations=\([0-9]*\).*/\1 \2 \3 \4/p' <<<"$out")
  if [ "$1" = image ]; then
    a=0
    total_images=$((total_images + 1))
  fi
  total_answered=$((total_answered + a)) total_points=$((total_points + p))
  total_subsets=$((total_subsets + s)) total_violations=$((total_violations + v))
}

# The disks' model for the checker: --write-through where the guest's kernel
# sees no volatile cache, nothing where it sees one.
model_args() {  # session
  model_arg=()
  [ -z "${model[$1]}" ] || model_arg=("${model[$1]}")
}

record_run() {
  local run s cache_mode
  stage record "$writes writes per disk, every write recorded; replayed to every crash point ($subsets random replays each)"
  run=$tmp/record
  mkdir -p "$run/disks" "$run/results"
  cp --sparse=always "$orig"/*.img "$run/disks/"
  plan "$run/results/ufs.plan" ufs "$writes" 0 0
  plan "$run/results/emmc.plan" sd "$writes" 0 0
  printf '%s\n' "ufs ufs /results/ufs.plan" "emmc emmc /results/emmc.plan" >"$run/results/sessions"
  boot "$run/disks" "$run/results"
  sessions_ok "$run/results"
  # The model of each disk follows what the guest's kernel sees: a volatile
  # cache ("write back"), where only FUA and flushes make a write durable, or
  # none, where a write is durable once received.
  declare -gA model=()
  for s in ufs emmc; do
    cache_mode=$(sed -n 's/^write_cache: //p' "$run/results/$s.log")
    case $cache_mode in
    "write back") model[$s]="" ;;
    "write through") model[$s]=--write-through ;;
    *) die "session $s did not say what cache its disk has" ;;
    esac
    echo "   $s: $(grep '^writes:' "$run/results/$s.log"); the kernel sees its cache as $cache_mode;" \
      "$(sed -n 's/^shared buffer: //p' "$run/results/$s.log")"
  done
  # Each session's duration in the guest, for placing the cuts.
  local -A tenths=()
  read -r 'tenths[ufs]' 'tenths[emmc]' < <(awk '{ t[$1] = $2 }
    END { printf "%d %d\n", (t["emmc"] - t["ufs"]) * 10, (t["done"] - t["emmc"]) * 10 }' "$run/results/times")
  echo "   boot to done ${ran}s; in the guest the ufs session took $((tenths[ufs] / 10))s, the emmc one $((tenths[emmc] / 10))s"
  for s in ufs:ufs emmc:sd; do
    model_args "${s%%:*}"
    check "${s%%:*} record" log "$run/results/${s%%:*}.plan" "$run/disks/${s#*:}.record" "$orig/${s#*:}.img" \
      --subsets "$subsets" --seed "$seed" "${model_arg[@]}"
  done
}

cut_runs() {
  local live round r run_sessions n s base after jitter mark block what args d e c stale_headers=0
  stage cuts "$cuts boots killed at random moments of a session's writes, then one to its end, on the same disks"
  live=$tmp/cuts
  mkdir -p "$live/disks"
  cp --sparse=always "$orig"/*.img "$live/disks/"
  local -A disk_of=([ufs]=ufs [emmc]=sd) plans_of=([ufs]="" [emmc]="")
  for round in $(seq 0 "$cuts"); do
    r=$live/round$round
    mkdir -p "$r/before"
    cp --sparse=always "$live/disks"/*.img "$r/before/"
    # A cut boot runs one session, the two by turns; the last runs both.
    if [ "$round" -lt "$cuts" ]; then
      run_sessions=$([ $((round % 2)) = 0 ] && echo ufs || echo emmc)
      n=$cut_writes
    else
      run_sessions="ufs emmc" n=100
    fi
    : >"$r/sessions"
    for s in $run_sessions; do
      base=$((round * 1000000))
      [ "$s" = ufs ] || base=$((base + 500000))
      plan "$r/$s.plan" "${disk_of[$s]}" "$n" "$base" "$round"
      echo "$s $s /results/$s.plan" >>"$r/sessions"
      plans_of[$s]+=" $r/$s.plan"
    done
    if [ "$round" -lt "$cuts" ]; then
      # Once a random number of writes has been answered, and a random moment
      # (up to half a second) later, so that the cut comes within the writes.
      s=$run_sessions
      after=$((1 + (RANDOM * 32768 + RANDOM) % (cut_writes * 9 / 10))) jitter=$((RANDOM % 6))
      mark=$(sed -n 's/^marker //p' "$r/$s.plan")
      block=$(sed -n 's/^sector_size //p' "$r/$s.plan")
      boot "$live/disks" "$r" $((mark * block)) "${disk_of[$s]}" "$after" "$jitter"
      what="killed 0.${jitter}s after write $after of the $s session was answered"
      [ "$cut" = 1 ] || what="$s session not killed: it ended first"
      total_cuts=$((total_cuts + cut))
    else
      boot "$live/disks" "$r"
      sessions_ok "$r"
      what="both sessions ran to their end"
    fi
    echo "   round $round: $what"
    args=(--subsets "$subsets" --seed "$seed")
    [ "$cut" = 0 ] || args+=(--cut)
    for s in $run_sessions; do
      d=${disk_of[$s]}
      model_args "$s"
      check "round $round $s record" log "$r/$s.plan" "$live/disks/$d.record" "$r/before/$d.img" \
        "${args[@]}" "${model_arg[@]}"
      # Whether the record's header counted every entry when QEMU stopped.
      read -r e c < <(sed -n '1s/.* entries=\([0-9]*\) header_count=\([0-9a-z]*\).*/\1 \2/p' <<<"$last_out")
      [ "$e" = "$c" ] || stale_headers=$((stale_headers + 1))
    done
    for s in ufs emmc; do
      # shellcheck disable=SC2086  # one word per plan
      [ -z "${plans_of[$s]}" ] ||
        check "round $round $s image" image "$orig/${disk_of[$s]}.img" "$live/disks/${disk_of[$s]}.img" ${plans_of[$s]}
    done
  done
  echo "   records whose header count lagged the entries after a boot: $stale_headers (the checker walks the entries)"
}

# Each fault planted in a scratch copy of the sources: the checker must
# report it.
plant_faults() {
  local scratch fault src file fa ird_f r s out caught=()
  stage faults "each fault planted in a scratch copy, cross-built; the checker must report it"
  scratch=$(realpath -m "$root/powercut-faults")
  local -A fault_file=(
    [no_fua]=ufs_bsg/ufs_bsg.cpp [no_osync]=transfer/transfer.cpp
    [early_answer]=service/dispatch.cpp [sector_off]=partition/partition.cpp)
  local -A fault_from=(
    [no_fua]='    cdb\[1\] = kFua;'
    [no_osync]='rd ? O_RDONLY : (O_RDWR | O_SYNC)'
    [early_answer]='        status = gptl::partition_write(ctx_id, start_lba'
    [sector_off]='transfer_lba(dir, path, p.name, buf, lba, bytes, p.sector_size);')
  local -A fault_to=(
    [no_fua]='    cdb[1] = 0;'
    [no_osync]='rd ? O_RDONLY : O_RDWR'
    [early_answer]='        store_le32(buf + offsetof(gpt_msg_transfer_rsp, status), 0); store_le32(buf + offsetof(gpt_msg_transfer_rsp, rsp_len), GPT_MSG_TRANSFER_RSP_LEN); Trovix_send_resp(g_gpthandle, buf, GPT_MSG_TRANSFER_RSP_LEN);\n&'
    [sector_off]='transfer_lba(dir, path, p.name, buf, lba + 1, bytes, p.sector_size);')
  for fault in no_fua no_osync early_answer sector_off; do
    src=$scratch/$fault/src
    rm -rf "${scratch:?}/$fault"
    mkdir -p "$src"
    git ls-files -z | xargs -0 cp --parents -t "$src"
    file=$src/${fault_file[$fault]}
    grep -q -- "${fault_from[$fault]}" "$file" || die "$fault: the line to change is not in ${fault_file[$fault]}"
    sed -i "s#${fault_from[$fault]}#${fault_to[$fault]}#" "$file"
    echo "   $fault: ${fault_file[$fault]} now has: $(diff "${fault_file[$fault]}" "$file" | sed -n 's/^> *//p' | head -n 1)"
    { cmake -S "$src" -B "$scratch/$fault/arm64" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/aarch64-linux-gnu.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGPTL_BUILD_BENCH=OFF -DGPTL_BUILD_TESTS=OFF >"$scratch/$fault/build.log" 2>&1 &&
      cmake --build "$scratch/$fault/arm64" -j 6 --target gpt_listenerd >>"$scratch/$fault/build.log" 2>&1; } ||
      { tail -n 30 "$scratch/$fault/build.log" >&2; die "$fault: the scratch copy does not build"; }
    # The scratch daemon and library, the unchanged client.
    fa=$(realpath "$scratch/$fault/arm64")
    mkdir -p "$fa/tests/powercut"
    cp "$arm/tests/powercut/gptl_powercut_client" "$fa/tests/powercut/"
    ird_f=$tmp/initramfs-$fault
    rm -rf "$ird_f"
    cp -a "$ird" "$ird_f"
    printf "ARM='%s'\n" "$fa" >"$ird_f/etc/device.conf"
    pack_initramfs "$ird_f" "$tmp/initrd.gz"
    r=$tmp/fault-$fault
    mkdir -p "$r/disks" "$r/results"
    cp --sparse=always "$orig"/*.img "$r/disks/"
    plan "$r/results/ufs.plan" ufs 200 0 0
    plan "$r/results/emmc.plan" sd 200 0 0
    printf '%s\n' "ufs ufs /results/ufs.plan" "emmc emmc /results/emmc.plan" >"$r/results/sessions"
    boot "$r/disks" "$r/results"
    for s in ufs:ufs emmc:sd; do
      model_args "${s%%:*}"
      out=$("$checker" log "$r/results/${s%%:*}.plan" "$r/disks/${s#*:}.record" "$orig/${s#*:}.img" \
        --subsets "$subsets" --seed "$seed" "${model_arg[@]}" 2>&1) || true
      echo "   $fault ${s%%:*} (session exit $(awk -v n="${s%%:*}" '$1 == n { print $2 }' "$r/results/status")): $(head -n 1 <<<"$out")"
      sed -n '2,3p' <<<"$out" | sed 's/^/     /'
      grep -q '^answered=[0-9]* points=[0-9]* subsets=[0-9]* violations=[1-9]' <<<"$out" && caught+=("$fault/${s%%:*}")
    done
    pack_initramfs "$ird" "$tmp/initrd.gz"
  done
  echo "   caught: ${caught[*]}"
  for fault in no_fua no_osync early_answer sector_off; do
    [[ " ${caught[*]} " == *" $fault/"* ]] || die "the checker did not catch $fault"
  done
}

main "$@"
