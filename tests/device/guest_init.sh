#!/bin/busybox sh
# shellcheck shell=dash
# /init of the device tier's guest (scripts/device-vm.sh), run by busybox.
# After the common start (tests/device/guest_common.sh: modules, shares,
# the disks, /dev as Android lays it out), runs the test runs one after the
# other and powers off. Every run's output goes to /results/<run>.log,
# its status to /results/status; /results/steps tells the host how far the
# guest got.
# shellcheck source=SCRIPTDIR/guest_common.sh
. /etc/guest_common.sh
wait_disks "$(grep -c '^disk ' /results/manifest)"
step disks
android_layout
# On ufs the SD card reads MMC, as an eMMC would: the eMMC path then runs on
# the real MMC block stack.
if grep -qx 'sd_type MMC' /results/manifest; then
  echo MMC >/run/mmc_type
  mount -o bind,ro /run/mmc_type /sys/block/mmcblk0/device/type || { step "cannot bind the MMC type"; off; }
fi
step layout

run() {  # name seconds command...
  name=$1 secs=$2
  shift 2
  step "$name"
  (cd /tmp && timeout "$secs" "$@") >"/results/$name.log" 2>&1
  echo "$name $?" >>/results/status
}

# The integrator's bring-up check on the real disks, before anything writes:
# misc (one partition) and xbl (on two LUNs, so shared). On ufs the MMC card
# too, with the boot link moved to its controller for that run.
misc=EF32A33B-A409-486C-9141-9FFB711F6266 xbl=DEA0BA2C-CBDD-4805-B4F9-F428251C3E98
run check_ufs 120 "$ARM/tools/gpt_listenerd" --check "$misc" "$xbl"
if grep -qx 'sd_type MMC' /results/manifest; then
  ln -sfn "$sdhci" /dev/block/bootdevice
  run check_emmc 120 "$ARM/tools/gpt_listenerd" --check "$misc"
  ln -sfn "$ufshc" /dev/block/bootdevice
fi

export GPTL_DEVICE_MANIFEST=/results/manifest GPTL_DEVICE_RUNS=/results/runs
export GPTL_DEVICE_SDHCI=$sdhci
filter=$(sed -n 's/^filter //p' /results/manifest)
run device_test 300 "$ARM/tests/device/gptl_device_tests" "--gtest_filter=$filter"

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
  start_daemon /results/daemon.log || return 1
  rc=0
  GPTL_DEMO_DIR=/results/demo timeout 120 bash "$ARM/tools/gptl_demo" || rc=$?
  [ $rc -ne 0 ] || ! grep -q '^machine ufs' /results/manifest || largest || rc=$?
  stop_daemon || rc=1
  return $rc
}
step session
session >/results/session.log 2>&1
echo "session $?" >>/results/status

# What qemu-user cannot run: tests/device/guest_suite.sh.
run suite 400 sh /etc/guest_suite.sh "$ARM/tests"

# The simulator, the daemon and the client end to end, with gdisk and
# util-linux of the release's arm64 packages ahead of busybox.
if [ -e /etc/tools_e2e ]; then
  # shellcheck source=/dev/null  # written by the host: E2E, the tools' end-to-end script
  . /etc/tools_e2e
  run tools_e2e 240 env PATH="/opt/tools/bin:$ARM/tools:/opt/bin:/bin" \
    LD_LIBRARY_PATH=/opt/lib:/opt/tools/lib bash "/host$E2E" \
    "$ARM/tools" "$ARM/platform/ufs_emu/libgptl_ufs_emu_preload.so"
fi

step "done"
off
