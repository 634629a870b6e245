# shellcheck shell=dash
# Sourced by the device tier's /init (tests/device/guest_init.sh), run by
# busybox: the daemon as Android runs it, in its own SELinux domain, held to
# the compiled policy (the platform's, the kit's, the tests' overlay) on
# the machine whose manifest names a policy.
#
# Reads from its caller: ARM (the cross build), run() and step() of the
# guest's init, /results/manifest ("selinux DOMAIN": the daemon's domain)
# and /results/selinux/, which the host wrote: policy (compiled), and
# fault_open (the same without the kit's open of its bsg nodes),
# file_contexts of the platform (plat, vendor), of the kit (kit, and
# kit_fault_device with the bsg nodes labelled device) and the overlay's.
# Sets: sel_context (the daemon's context) and the env the device test
# reads (GPTL_DEVICE_DOMAIN, GPTL_DEVICE_LAUNCH, GPTL_DEVICE_DOMAIN_BIN).
# Its runs, in /results/status: selinux_setup, selinux_domain (the daemon's
# cases and the probe, enforcing), selinux_fault_open and
# selinux_fault_device (the same cases, which must fail).

sel=/results/selinux
sel_tool=$ARM/tests/device/gptl_selinux
sel_fs=/sys/fs/selinux

# Each step's first failure is the run's message.
sel_fail() { echo "selinux: $*"; return 1; }

# The platform's file_contexts, then the kit's (the one given), then the
# overlay's: the device manager's order, the last matching line wins.
sel_contexts() {  # kit file_contexts
  echo "$sel/plat_file_contexts $sel/vendor_file_contexts $1 $sel/overlay_file_contexts"
}

# /dev labelled from the file_contexts, as ueventd labels the nodes it makes.
sel_label_dev() {  # kit file_contexts
  # shellcheck disable=SC2046  # the file list splits on purpose
  "$sel_tool" relabel /dev $(sel_contexts "$1") >/tmp/selinux-dev-labels 2>&1 ||
    { cat /tmp/selinux-dev-labels; sel_fail "cannot label /dev"; }
}

# The daemon, the probe and the launcher where a device has them, labelled
# by the same file_contexts; the libraries and the loader, which glibc's
# loader looks for in its own folders and in the programs' RUNPATH (the
# cross build, over 9p, which carries no labels), copied to a tmpfs that the
# launcher binds over those folders for the daemon alone, labelled as the
# platform labels /vendor/lib64 and the linker.
sel_install() {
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
    cp "$sel_tool" /vendor/bin/gptl_selinux_probe &&
    cp "$sel_tool" /system/bin/init || return 1
  find /sel -exec "$sel_tool" label u:object_r:vendor_file:s0 {} + &&
    "$sel_tool" label u:object_r:system_linker_exec:s0 /sel/lib/ld-linux-aarch64.so.1 || return 1
  # shellcheck disable=SC2046  # the file list splits on purpose
  "$sel_tool" relabel /vendor $(sel_contexts "$sel/kit_file_contexts") &&
    "$sel_tool" relabel /system $(sel_contexts "$sel/kit_file_contexts")
}

# Nodes the domain must be refused on that the layout does not make, as
# Android names them: each LU's first partition and a loop device.
sel_extra_nodes() {
  local d maj min
  for d in /sys/block/sd*/sd*1 /sys/block/loop0; do
    IFS=: read -r maj min <"$d/dev" || return 1
    mknod -m 600 "/dev/block/${d##*/}" b "$maj" "$min" || return 1
  done
}

# Loads the policy, labels, enforces. Prints the policy's hash and what the
# kernel says it enforces.
sel_setup() {
  local want
  # selinuxfs exists only where SELinux runs (lsm= names it).
  grep -qw selinuxfs /proc/filesystems ||
    sel_fail "the kernel runs no SELinux (command line: $(cat /proc/cmdline))" || return 1
  mount -t selinuxfs selinuxfs "$sel_fs" || sel_fail "cannot mount selinuxfs" || return 1
  # Every denial must reach the log to be counted: printk's rate limit
  # (10 lines in 5 s) would swallow most.
  echo 100000 >/proc/sys/kernel/printk_ratelimit_burst || return 1
  "$sel_tool" load "$sel/policy" || sel_fail "the policy did not load" || return 1
  want=u:r:kernel:s0
  [ "$(cat /proc/self/attr/current)" = "$want" ] ||
    sel_fail "after the load this shell runs as '$(cat /proc/self/attr/current)', not $want" || return 1
  echo "selinux: policy sha256 $(sha256sum <"$sel/policy" | cut -d' ' -f1), $(wc -c <"$sel/policy") bytes, version $(cat "$sel_fs/policyvers")"
  sel_install || sel_fail "cannot install the labelled daemon" || return 1
  sel_extra_nodes || sel_fail "cannot make the partition's and the loop device's nodes" || return 1
  sel_label_dev "$sel/kit_file_contexts" || return 1
  echo 1 >"$sel_fs/enforce" && [ "$(cat "$sel_fs/enforce")" = 1 ] ||
    sel_fail "enforcing did not take" || return 1
  echo "selinux: enforce $(cat "$sel_fs/enforce")"
}

# The device test's daemon cases in the domain; $1 names the run, $2 the
# cases.
sel_cases() {  # run, gtest filter
  GPTL_DEVICE_DOMAIN=$sel_context GPTL_DEVICE_DOMAIN_BIN=/vendor/bin \
    GPTL_DEVICE_LAUNCH="/system/bin/init launch -b /sel/lib:/lib -b /sel/lib:/usr/lib -b /sel/arm:$ARM" \
    run "$1" 200 "$ARM/tests/device/gptl_device_tests" "--gtest_filter=$2"
}

sel_main() {
  local domain all=UfsListenerUser.LookupsReadsAndWritesSucceedThroughTheBsgNodes
  domain=$(sed -n 's/^selinux //p' /results/manifest)
  [ -n "$domain" ] || return 0
  sel_context=u:r:$domain:s0
  step selinux_setup
  sel_setup >/results/selinux_setup.log 2>&1
  echo "selinux_setup $?" >>/results/status
  [ "$(cat "$sel_fs/enforce" 2>/dev/null)" = 1 ] || return 0
  sel_cases selinux_domain "$all:UfsListenerUser.BringUpCheck*:UfsDomain.*"
  # The faults, in the same boot: the policy without the kit's open of its
  # bsg nodes, then the kit's file_contexts with the bsg nodes left device.
  # Each change is undone before the next, or the run stops there.
  "$sel_tool" load "$sel/fault_open" >/results/selinux_faults.log 2>&1 || return 0
  sel_cases selinux_fault_open "$all"
  "$sel_tool" load "$sel/policy" >>/results/selinux_faults.log 2>&1 || return 0
  sel_label_dev "$sel/kit_fault_device_file_contexts" >>/results/selinux_faults.log 2>&1 || return 0
  sel_cases selinux_fault_device "$all"
  sel_label_dev "$sel/kit_file_contexts" >>/results/selinux_faults.log 2>&1 || return 0
  echo "selinux: enforce $(cat "$sel_fs/enforce") after the faults" >>/results/selinux_setup.log
}
