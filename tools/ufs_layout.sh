# shellcheck shell=bash
# The built-in UFS device, shared by gptl_sim (tools/gptl_sim.cpp runs
# ufs_sgdisk_table) and scripts/device-vm.sh (sourced): four LUNs of 4096-byte blocks, one a line
# as "name size_KiB" and then its partitions as name:size_KiB:sgdisk type
# code (size 0: the rest of the LUN). Some types recur: xbl/xbl_config on
# two LUNs, the A/B slots within one.
ufs_layout() {
  cat <<'LAYOUT'
sda 262144 ssd:8:a02c persist:32768:a026 misc:1024:a004 keystore:512:a02d frp:512:a009 metadata:16384:a005 userdata:0:a008
sdb 8192 xbl_a:3584:a012 xbl_config_a:128:a013
sdc 8192 xbl_b:3584:a012 xbl_config_b:128:a013
sdd 196608 aop_a:512:a018 tz_a:4096:a016 hyp_a:512:a017 abl_a:1024:a015 boot_a:16384:a002 system_a:32768:a006 vendor_a:16384:a00d aop_b:512:a018 tz_b:4096:a016 hyp_b:512:a017 abl_b:1024:a015 boot_b:16384:a002 system_b:32768:a006 vendor_b:16384:a00d devinfo:4:a021 apdp:256:a022 msadp:256:a023 dpo:4:a024 ddr:1024:a01a cdt:128:a01b sec:16:a01d modemst1:2048:a027 modemst2:2048:a028 fsg:2048:a02a fsc:4:a029 limits:4:a040 rawdump:8192:a01c
LAYOUT
}

# The sgdisk arguments that make one LUN's partitions (its words after the
# size) on a fresh GPT; sets sgdisk_args and part_count.
ufs_sgdisk_args() {
  local p pname psize ptype
  sgdisk_args=(-o) part_count=0
  for p in "$@"; do
    part_count=$((part_count + 1))
    IFS=: read -r pname psize ptype <<<"$p"
    if [ "$psize" = 0 ]; then
      sgdisk_args+=(-n "$part_count:0:0")
    else
      sgdisk_args+=(-n "$part_count:0:+${psize}K")
    fi
    sgdisk_args+=(-t "$part_count:$ptype" -c "$part_count:$pname")
  done
}

# The layout as gptl_sim takes it: one line a LUN, "name size_KiB" and the
# sgdisk arguments that make its partitions on a fresh GPT.
ufs_sgdisk_table() {
  local name kib parts
  while read -r name kib parts; do
    # shellcheck disable=SC2086  # one word per partition
    ufs_sgdisk_args $parts
    echo "$name $kib ${sgdisk_args[*]}"
  done < <(ufs_layout)
}

# Makes the built-in device's LUNs in the folder $2: for each, an image
# named after the LUN ($3 "name": sda.img, ...; "lun": lun0.img, ...), the
# caller's function $1 attaching it to a loop device (it sets dev), and
# sgdisk laying out its partitions, all LUNs at once (sgdisk waits a second
# for the kernel after writing), its output in $2/sgdisk-NAME.log. Sets
# ufs_lu_names, ufs_lu_devs and ufs_lu_kib. Waits for every sgdisk, so that
# none outlives it; when one failed: returns 1 with ufs_lu_failed the index
# of the first that did and ufs_lu_log its output.
# shellcheck disable=SC2154,SC2034  # the attach function sets dev; the caller reads the rest
ufs_make_luns() {  # attach function, folder, name|lun
  local name kib parts img i=0 pids=()
  ufs_lu_names=() ufs_lu_devs=() ufs_lu_kib=()
  while read -r name kib parts; do
    img=$2/$name.img
    [ "$3" = name ] || img=$2/lun$i.img
    truncate -s "$((kib * 1024))" "$img"
    "$1" "$img"
    # shellcheck disable=SC2086  # one word per partition
    ufs_sgdisk_args $parts
    sgdisk "${sgdisk_args[@]}" "$dev" >"$2/sgdisk-$name.log" 2>&1 &
    pids+=($!)
    ufs_lu_names+=("$name") ufs_lu_devs+=("$dev") ufs_lu_kib+=("$kib")
    i=$((i + 1))
  done < <(ufs_layout)
  ufs_lu_failed=""
  for i in "${!pids[@]}"; do
    if ! wait "${pids[i]}" && [ -z "$ufs_lu_failed" ]; then
      ufs_lu_failed=$i ufs_lu_log=$2/sgdisk-${ufs_lu_names[i]}.log
    fi
  done
  [ -z "$ufs_lu_failed" ]
}
