# shellcheck shell=dash
# Sourced by the device tier's /init (tests/device/guest_init.sh), run by
# busybox: the daemon as Android runs it, in its own SELinux domain, held to
# the compiled policy (the platform's, the kit's, this folder's overlay) on
# the machine whose manifest has a "selinux" line. It runs last: it labels
# /dev, makes nodes and enforces for the rest of the boot.
#
# Reads from its caller: ARM (the cross build), run() of the guest's init,
# guest_step and guest_manifest (tests/device/guest_common.sh); the
# manifest's "selinux DOMAIN" (the daemon's domain); the exports of the
# device test's run (GPTL_DEVICE_MANIFEST, GPTL_DEVICE_RUNS,
# GPTL_DEVICE_SDHCI); and /results/selinux/, which scripts/device-vm.sh
# wrote: policy (compiled), fault_open (the same without the kit's open of
# its bsg nodes), file_contexts (the platform's, the kit's, the overlay's,
# merged) and fault_device_file_contexts (the kit's bsg nodes left device).
# Sets guest_sel_context (the daemon's context). Its runs, in
# /results/status: selinux_setup (the load, the labels, enforce),
# selinux_domain (the daemon's cases and the probe, enforcing), then the
# faults, whose cases must fail: selinux_fault_open, selinux_fault_device.
# Writes /results/selinux_faults.log (the reload and relabel between them)
# and "selinux: enforce N after the faults" to selinux_setup.log.

guest_sel_dir=/results/selinux
guest_sel_tool=$ARM/tests/device/gptl_selinux
guest_sel_fs=/sys/fs/selinux

# A step's failure, as the run's message.
guest_sel_fail() { echo "selinux: $*"; return 1; }

# /dev labelled from the merged file_contexts $1, as ueventd labels the
# nodes it makes: the last line that matches a node's whole path wins.
guest_sel_label_dev() {  # file_contexts
  "$guest_sel_tool" relabel "$1" /dev >/tmp/selinux-dev-labels 2>&1 ||
    { cat /tmp/selinux-dev-labels; guest_sel_fail "cannot label /dev from $1"; }
}

# The daemon, the probe and the launcher where a device has them, labelled
# by the same file_contexts. glibc's loader looks for the libraries in its
# own folders and in the programs' RUNPATH (the cross build), both on 9p,
# which carries no labels: the libraries and the loader are copied to a
# tmpfs that the launcher binds over those folders for the daemon alone,
# labelled as the platform labels /vendor/lib64 and the linker.
guest_sel_install() {
  local l lib=/sel/lib/aarch64-linux-gnu
  mkdir -p /sel && mount -t tmpfs -o mode=755 tmpfs /sel || return 1
  mkdir -p "$lib/android" /sel/arm/platform/trovix /vendor/bin /system/bin || return 1
  for l in libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 libz.so.1; do
    cp -L "/usr/lib/aarch64-linux-gnu/$l" "$lib/" || return 1
  done
  cp -L /usr/lib/aarch64-linux-gnu/android/liblog.so.0 "$lib/android/" &&
    cp -L /lib/ld-linux-aarch64.so.1 /sel/lib/ &&
    cp "$ARM/libgpt_listener.so" /sel/arm/ &&
    cp "$ARM/platform/trovix/libTrovixAPI.so" /sel/arm/platform/trovix/ &&
    cp "$ARM/tools/gpt_listenerd" /vendor/bin/gpt_listenerd &&
    cp "$guest_sel_tool" /vendor/bin/gptl_selinux_probe &&
    cp "$guest_sel_tool" /system/bin/init || return 1
  find /sel -exec "$guest_sel_tool" label u:object_r:vendor_file:s0 {} + &&
    "$guest_sel_tool" label u:object_r:system_linker_exec:s0 /sel/lib/ld-linux-aarch64.so.1 &&
    "$guest_sel_tool" relabel "$guest_sel_dir/file_contexts" /vendor /system
}

# Nodes the domain must be refused on that the layout does not make, as
# Android names them: each LU's first partition and a loop device.
guest_sel_extra_nodes() {
  local d maj min
  for d in /sys/block/sd*/sd*1 /sys/block/loop0; do
    IFS=: read -r maj min <"$d/dev" || return 1
    mknod -m 600 "/dev/block/${d##*/}" b "$maj" "$min" || return 1
  done
}

# Seconds since the guest's clock read $1, to a tenth.
guest_sel_since() {  # uptime
  local now _
  read -r now _ </proc/uptime
  awk -v a="$1" -v b="$now" 'BEGIN { printf "%.1f", b - a }'
}

# Loads the policy, labels, enforces; prints the policy's hash, the time of
# each step and the kernel's enforce.
guest_sel_setup() {
  local want=u:r:kernel:s0 t0 load install _
  # selinuxfs exists only where SELinux runs (lsm= names it).
  grep -qw selinuxfs /proc/filesystems ||
    guest_sel_fail "the kernel runs no SELinux (command line: $(cat /proc/cmdline))" || return 1
  mount -t selinuxfs selinuxfs "$guest_sel_fs" || guest_sel_fail "cannot mount selinuxfs" || return 1
  # Every denial must reach the log to be counted: printk's rate limit
  # (10 lines in 5 s) would swallow most.
  echo 100000 >/proc/sys/kernel/printk_ratelimit_burst || return 1
  read -r t0 _ </proc/uptime
  "$guest_sel_tool" load "$guest_sel_dir/policy" || guest_sel_fail "the policy did not load" || return 1
  load=$(guest_sel_since "$t0")
  [ "$(cat /proc/self/attr/current)" = "$want" ] ||
    guest_sel_fail "after the load this shell runs as '$(cat /proc/self/attr/current)', not $want" ||
    return 1
  echo "selinux: policy sha256 $(sha256sum <"$guest_sel_dir/policy" | cut -d' ' -f1)," \
    "$(wc -c <"$guest_sel_dir/policy") bytes, loaded (policy version $(cat "$guest_sel_fs/policyvers"))"
  read -r t0 _ </proc/uptime
  guest_sel_install || guest_sel_fail "cannot install the labelled daemon" || return 1
  install=$(guest_sel_since "$t0")
  read -r t0 _ </proc/uptime
  guest_sel_extra_nodes || guest_sel_fail "cannot make the partition and loop nodes" || return 1
  guest_sel_label_dev "$guest_sel_dir/file_contexts" || return 1
  echo "selinux: the load took ${load}s, the daemon's install ${install}s, /dev's labels $(guest_sel_since "$t0")s"
  echo 1 >"$guest_sel_fs/enforce" && [ "$(cat "$guest_sel_fs/enforce")" = 1 ] ||
    guest_sel_fail "enforcing did not take" || return 1
  echo "selinux: enforce $(cat "$guest_sel_fs/enforce")"
}

# The device test's cases $2 in the daemon's domain, as run $1.
guest_sel_cases() {  # run, gtest filter
  GPTL_DEVICE_DOMAIN=$guest_sel_context GPTL_DEVICE_DOMAIN_BIN=/vendor/bin \
    GPTL_DEVICE_LAUNCH="/system/bin/init launch -b /sel/lib:/lib -b /sel/lib:/usr/lib -b /sel/arm:$ARM" \
    run "$1" 200 "$ARM/tests/device/gptl_device_tests" "--gtest_filter=$2"
}

guest_sel_main() {
  local domain faults=/results/selinux_faults.log
  local ufs=UfsListenerUser.LookupsReadsAndWritesSucceedThroughTheBsgNodes
  domain=$(guest_manifest selinux)
  [ -n "$domain" ] || return 0
  guest_sel_context=u:r:$domain:s0
  guest_step selinux_setup
  guest_sel_setup >/results/selinux_setup.log 2>&1
  echo "selinux_setup $?" >>/results/status
  [ "$(cat "$guest_sel_fs/enforce" 2>/dev/null)" = 1 ] || return 0
  guest_sel_cases selinux_domain "$ufs:UfsListenerUser.BringUpCheckAsTheServiceUserExitsZero:UfsDomain.*"
  # The faults, in the same boot, each undone before the next: the policy
  # without the kit's open of its bsg nodes, then the kit's file_contexts
  # with those nodes left device. A step that fails ends the runs here,
  # and the host finds the fault's run missing.
  "$guest_sel_tool" load "$guest_sel_dir/fault_open" >$faults 2>&1 || return 0
  guest_sel_cases selinux_fault_open "$ufs"
  "$guest_sel_tool" load "$guest_sel_dir/policy" >>$faults 2>&1 || return 0
  guest_sel_label_dev "$guest_sel_dir/fault_device_file_contexts" >>$faults 2>&1 || return 0
  guest_sel_cases selinux_fault_device "$ufs"
  guest_sel_label_dev "$guest_sel_dir/file_contexts" >>$faults 2>&1 || return 0
  echo "selinux: enforce $(cat "$guest_sel_fs/enforce") after the faults" >>/results/selinux_setup.log
}
