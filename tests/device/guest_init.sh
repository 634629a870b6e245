#!/bin/busybox sh
# shellcheck shell=dash
# /init of the device tier's guest (scripts/device-vm.sh), run by busybox as
# top-level sections. After the common start (tests/device/guest_common.sh:
# modules, shares, the disks, /dev as Android lays it out), runs the test
# runs one after the other and powers off.
#
# Reads the manifest, /results/manifest (tests/device/manifest.h has its
# table), through guest_manifest: disk, host, sd_type, examples, filter,
# suite and selinux (tests/device/selinux/guest_selinux.sh reads it and
# /results/selinux/); /etc/tools_e2e (E2E, the tools' end-to-end script)
# where the host wrote one. Writes every run's output to /results/RUN.log and "RUN STATUS"
# to /results/status, the session's daemon log to /results/daemon.log, the
# written runs to /results/runs (the device test), with the steps of
# tests/device/guest_common.sh.
# shellcheck source=SCRIPTDIR/guest_common.sh
. /etc/guest_common.sh
# The service's user (uid 1000, Android's system id) and groups (gid 1000
# on, the first its primary) from the "user" and "group" lines of an init
# service file.
listener_user() {  # rc file
  local user groups g id=1000
  user=$(awk '$1 == "user" { print $2 }' "$1")
  groups=$(awk '$1 == "group" { $1 = ""; print }' "$1")
  [ -n "$user" ] && [ -n "$groups" ] || return 1
  for g in $groups; do
    echo "$g:x:$id:" >>/etc/group
    id=$((id + 1))
  done
  echo "$user:x:1000:1000:$user:/:/bin/sh" >>/etc/passwd
}
# A ueventd file's "node mode user group" lines on the nodes there are;
# fails when it names none of them.
ueventd_rules() {  # rc file
  local node mode user group n=0
  while read -r node mode user group; do
    case $node in '' | '#'*) continue ;; esac
    [ -e "$node" ] || continue
    chown "$user:$group" "$node" && chmod "$mode" "$node" || return 1
    n=$((n + 1))
  done <"$1"
  [ "$n" -gt 0 ]
}

# ---- the disks and Android's /dev
guest_wait_disks "$(guest_manifest disk | grep -c .)"
guest_step disks
guest_android_layout
# On ufs the SD card reads MMC, as an eMMC would: the eMMC path then runs on
# the real MMC block stack.
if [ "$(guest_manifest sd_type)" = MMC ]; then
  echo MMC >/run/mmc_type
  mount -o bind,ro /run/mmc_type /sys/block/mmcblk0/device/type || { guest_step "cannot bind the MMC type"; guest_off; }
fi
# Where the manifest names the examples: the listener's own user, and the
# owners and modes of its nodes, as init and ueventd make them from the
# example files themselves.
examples=$(guest_manifest examples)
if [ -n "$examples" ]; then
  listener_user "$examples/gpt_listenerd.rc" || { guest_step "no user and group in gpt_listenerd.rc"; guest_off; }
  ueventd_rules "$examples/ueventd.gpt_listener.rc" || { guest_step "cannot apply ueventd.gpt_listener.rc"; guest_off; }
fi
guest_step layout

# ---- the test runs, each with its output and status in /results
run() {  # name seconds command...
  name=$1 secs=$2
  shift 2
  guest_step "$name"
  (cd /tmp && timeout "$secs" "$@") >"/results/$name.log" 2>&1
  echo "$name $?" >>/results/status
}

# ---- the bring-up check
# The integrator's bring-up check on the real disks, before anything writes:
# misc (one partition) and xbl (on two LUNs, so shared). On ufs the MMC card
# too, with the boot link moved to its controller for that run.
misc=EF32A33B-A409-486C-9141-9FFB711F6266 xbl=DEA0BA2C-CBDD-4805-B4F9-F428251C3E98
run check_ufs 120 "$ARM/tools/gpt_listenerd" --check "$misc" "$xbl"
if [ "$(guest_manifest sd_type)" = MMC ]; then
  ln -sfn "$guest_sdhci" /dev/block/bootdevice
  run check_emmc 120 "$ARM/tools/gpt_listenerd" --check "$misc"
  ln -sfn "$guest_ufshc" /dev/block/bootdevice
fi

# ---- the device test
export GPTL_DEVICE_MANIFEST=/results/manifest GPTL_DEVICE_RUNS=/results/runs
export GPTL_DEVICE_SDHCI=$guest_sdhci
filter=$(guest_manifest filter)
run device_test 300 "$ARM/tests/device/gptl_device_tests" "--gtest_filter=$filter"

# ---- the quick start's session
# The quick start's session: the daemon on the real LUNs, gptl_demo playing
# the secure side over the stand-in channel.
# busybox od lacks GNU's printable column ('z' in -t x1z) that gptl_demo
# asks for; the shim drops it.
mkdir -p /opt/bin
cat >/opt/bin/od <<'EOF'
#!/bin/sh
i=$#
while [ $i -gt 0 ]; do
  a=$1
  shift
  [ "$a" = x1z ] && a=x1
  set -- "$@" "$a"
  i=$((i - 1))
done
exec /bin/busybox od "$@"
EOF
chmod 755 /opt/bin/od
# On UFS the listener's largest request, 128 blocks, whose data ends at the
# shared buffer's last byte, both ways through SG_IO; then the old blocks
# go back.
largest() {
  local a ctx d=/tmp/largest
  mkdir -p $d
  a=$(timeout 30 gptl_client lookup EF32A33B-A409-486C-9141-9FFB711F6266) || { echo "$a"; return 1; }
  ctx=$(echo "$a" | sed -n 's/.*ctx_id=\([^ ]*\).*/\1/p')
  head -c 524288 /dev/urandom >$d/new.bin
  timeout 30 gptl_client read "$ctx" 0 128 -o $d/old.bin &&
    timeout 30 gptl_client write "$ctx" 0 128 $d/new.bin &&
    timeout 30 gptl_client read "$ctx" 0 128 -o $d/back.bin || return 1
  cmp $d/new.bin $d/back.bin || { echo "largest request: read-back differs"; return 1; }
  echo "largest request: read-back matches, $(tail -c 16 $d/back.bin | od -A n -t x1 | tr -d ' ') at the buffer's end"
  timeout 30 gptl_client write "$ctx" 0 128 $d/old.bin &&
    timeout 30 gptl_client read "$ctx" 0 128 -o $d/back.bin && cmp $d/old.bin $d/back.bin
}
session() {
  export PATH="$ARM/tools:/opt/bin:/bin" TROVIX_SOCKET_DIR=/run/trovix GPTL_LISTENER_ID=100
  mkdir -p /run/trovix
  guest_start_daemon /results/daemon.log || return 1
  rc=0
  GPTL_DEMO_DIR=/results/demo timeout 120 bash "$ARM/tools/gptl_demo" || rc=$?
  [ $rc -ne 0 ] || [ "$(guest_manifest host)" != ufs ] || largest || rc=$?
  guest_stop_daemon || rc=1
  return $rc
}
guest_step session
session >/results/session.log 2>&1
echo "session $?" >>/results/status

# ---- the suites
# What qemu-user cannot run, and the suites this machine runs as well:
# tests/device/guest_suite.sh.
# shellcheck disable=SC2046  # one word per suite
run suite 400 sh /etc/guest_suite.sh "$ARM/tests" $(guest_manifest suite)

# ---- the tools end to end
# The simulator, the daemon and the client end to end, with gdisk and
# util-linux of the release's arm64 packages ahead of busybox.
if [ -e /etc/tools_e2e ]; then
  # shellcheck source=/dev/null  # written by the host: E2E, the tools' end-to-end script
  . /etc/tools_e2e
  run tools_e2e 240 env PATH="/opt/tools/bin:$ARM/tools:/opt/bin:/bin" \
    LD_LIBRARY_PATH=/opt/lib:/opt/tools/lib bash "/host$E2E" \
    "$ARM/tools" "$ARM/platform/ufs_emu/libgptl_ufs_emu_preload.so"
fi

# The daemon in its SELinux domain, enforcing, where the manifest names the
# domain: last, as it labels /dev and enforces for the rest of the boot.
# shellcheck source=SCRIPTDIR/selinux/guest_selinux.sh
. /etc/guest_selinux.sh
guest_sel_main

guest_step "done"
guest_off
