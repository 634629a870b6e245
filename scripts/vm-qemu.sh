# shellcheck shell=bash
# Sourced by the scripts that boot arm64 guests: the machine every guest
# runs on and a bounded run of QEMU to its end. Needs scripts/lib.sh.
#
# The caller sets:
#   qemu[]       QEMU's command (the release's, or vm_pkg_qemu10[]);
#                vm_qemu_base_args appends the machine to it
#   vm_pkg_vmlinuz   the guest's kernel (scripts/vm-packages.sh sets it)
# This file sets:
#   vm_qemu_pid  QEMU's pid while it runs in the background, "" otherwise
#                (the cleanup of scripts/vm-stage.sh ends it)
#   vm_qemu_cpu_default   the guests' -cpu when the caller names none
# shellcheck disable=SC2154  # qemu and vm_pkg_vmlinuz are the caller's

# The kernel signs its return addresses; QEMU's architected pointer
# authentication (QARMA) costs TCG dearly, its own algorithm far less.
vm_qemu_cpu_default=max,pauth-impdef=on

# Appends to qemu[] the machine of every guest: -M virt under TCG with the
# cpu $1 (empty: the default), the console in the file $2, the kernel
# $vm_pkg_vmlinuz with the initramfs $4 and the words $5 added to its
# command line, the host's root shared read-only (mount tag host) and the
# folder $3 writable (mount tag results).
vm_qemu_base_args() {  # cpu, console file, results folder, initramfs[, kernel arguments]
  local cpu=${1:-$vm_qemu_cpu_default} console=$2 results=$3 initrd=$4 cmdline=${5:-}
  qemu+=(-M virt -cpu "$cpu" -smp 2 -m 1024 -accel tcg
    -display none -monitor none -serial "file:$console" -no-reboot -nic none
    -kernel "$vm_pkg_vmlinuz" -initrd "$initrd"
    -append "console=ttyAMA0 panic=-1 rdinit=/init loglevel=4${cmdline:+ $cmdline}"
    -virtfs "local,path=/,mount_tag=host,security_model=none,readonly=on"
    -virtfs "local,path=$results,mount_tag=results,security_model=none")
}

# The last lines of the console file $1; $2 says where all of it is.
vm_qemu_console_tail() {  # console file, where the whole console is
  echo "---- guest console, last lines (all of it: $2)" >&2
  tail -n 25 "$1" 2>/dev/null | sed 's/^/  | /' >&2 || true
}

# The last step the guest's steps file $1 names.
vm_qemu_last_step() {  # steps file
  tail -n 1 "$1" 2>/dev/null || echo none
}

vm_qemu_kill() {  # SIGKILL, reaped here, with the shell's "Killed" line going nowhere
  if [ -n "${vm_qemu_pid:-}" ] && kill -0 "$vm_qemu_pid" 2>/dev/null; then
    { kill -KILL "$vm_qemu_pid" && wait "$vm_qemu_pid"; } 2>/dev/null || true
  fi
  vm_qemu_pid=""
}

# Starts qemu[] in the background, its output in $1; sets vm_qemu_pid.
vm_qemu_start() {  # log file
  "${qemu[@]}" >"$1" 2>&1 &
  vm_qemu_pid=$!
}

# Runs qemu[] in the background, bounded at $1 seconds. It fails the stage
# on a timeout, a non-zero exit or a guest that did not reach "done". (A
# power cut is scripts/power-cut.sh's pc_boot_cut: a wait that ends at a
# deadline there is a failure, never a cut.)
vm_qemu_run() {  # limit, console file, steps file, QEMU's log, where the whole console is
  local limit=$1 console=$2 steps=$3 log=$4 where=$5 deadline qrc=0
  vm_qemu_start "$log"
  deadline=$((SECONDS + limit))
  while kill -0 "$vm_qemu_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  if kill -0 "$vm_qemu_pid" 2>/dev/null; then
    vm_qemu_kill
    vm_qemu_console_tail "$console" "$where"
    die "the guest did not finish within ${limit}s (last guest step: $(vm_qemu_last_step "$steps"))"
  fi
  wait "$vm_qemu_pid" || qrc=$?
  vm_qemu_pid=""
  if [ "$qrc" -ne 0 ]; then
    cat "$log" >&2
    die "qemu-system-aarch64 exited with status $qrc"
  fi
  if ! grep -qx 'done' "$steps" 2>/dev/null; then
    vm_qemu_console_tail "$console" "$where"
    die "the guest stopped before its init finished (last guest step: $(vm_qemu_last_step "$steps"))"
  fi
}
