# shellcheck shell=bash
# Sourced by the scripts that boot arm64 guests: the machine every guest
# runs on and a bounded run of QEMU to its end. Needs scripts/vm-stage.sh.
#
# The caller sets tmp, vmlinuz (the guest's kernel) and qemu[] (QEMU's
# command: the release's or qemu10[]).
# shellcheck disable=SC2154  # tmp, vmlinuz and qemu are the caller's

# The kernel signs its return addresses; QEMU's architected pointer
# authentication (QARMA) costs TCG dearly, its own algorithm far less.
qemu_cpu_default=max,pauth-impdef=on

# Appends to qemu[] the machine of every guest: -M virt under TCG with the
# cpu $1 (empty: the default), the console in the file $2, the kernel
# $vmlinuz with the initramfs $initrd (default $tmp/initrd.gz), the host's root shared
# read-only (mount tag host) and the folder $3 writable (mount tag results).
qemu_base_args() {  # cpu, console file, results folder
  qemu+=(-M virt -cpu "${1:-$qemu_cpu_default}" -smp 2 -m 1024 -accel tcg
    -display none -monitor none -serial "file:$2" -no-reboot -nic none
    -kernel "$vmlinuz" -initrd "${initrd:-$tmp/initrd.gz}"
    -append "console=ttyAMA0 panic=-1 rdinit=/init loglevel=4"
    -virtfs "local,path=/,mount_tag=host,security_model=none,readonly=on"
    -virtfs "local,path=$3,mount_tag=results,security_model=none")
}

console_tail() {
  echo "---- guest console, last lines (all of it: ${console_copy:-$1${console_note:-}})" >&2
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
# cleanup can end it. It fails the stage on a timeout, a non-zero exit or a
# guest that did not reach "done". (A power cut is scripts/power-cut.sh's
# boot_cut: a wait that ends at a deadline there is a failure, never a cut.)
run_qemu_bounded() {
  local limit=$1 console=$2 steps=$3 deadline qrc=0 log=${qemu_log:-$tmp/qemu.log}
  "${qemu[@]}" >"$log" 2>&1 &
  qemu_pid=$!
  deadline=$((SECONDS + limit))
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
