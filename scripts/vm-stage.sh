# shellcheck shell=bash
# Sourced by the scripts that boot arm64 guests (scripts/device-vm.sh,
# scripts/power-cut.sh): the cleanup on every exit. Needs scripts/lib.sh and
# scripts/vm-qemu.sh.
#
# The caller sets:
#   prog, tmp              its name in failure lines; its temporary directory
#   cleanup_hook           optional: a function the cleanup runs
#   vm_stage_loops[]       it appends the loop devices it attaches
#   vm_stage_children[]    it appends the child processes it starts
# This file sets:
#   vm_stage_loops[], vm_stage_children[]   emptied by vm_stage_trap
#   vm_stage_keep          the name of the variable that keeps $tmp when set
# shellcheck disable=SC2154  # prog and tmp are the caller's

# On any exit: ends the children (TERM, then reaped) and QEMU (KILL), detaches
# the loop devices, runs the caller's cleanup_hook if it has one, and removes
# $tmp unless the variable named by vm_stage_keep is set.
vm_stage_cleanup() {
  local rc=$? l p
  trap '' INT TERM
  for p in "${vm_stage_children[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${vm_stage_children[@]}"; do wait "$p" 2>/dev/null || true; done
  vm_qemu_kill
  for l in "${vm_stage_loops[@]}"; do
    losetup -d "$l" 2>/dev/null || echo "$prog: could not detach $l" >&2
  done
  ! declare -F cleanup_hook >/dev/null || cleanup_hook || true
  if [ -z "${!vm_stage_keep:-}" ]; then rm -rf "$tmp"; else echo "$prog: kept $tmp"; fi
  exit "$rc"
}

# Starts what the cleanup owns afresh (a machine run in a subshell must not
# end its siblings) and installs it on EXIT; $1 names the variable that
# keeps $tmp when set.
vm_stage_trap() {
  vm_stage_keep=$1
  # shellcheck disable=SC2034  # vm_qemu_pid is scripts/vm-qemu.sh's
  vm_stage_loops=() vm_stage_children=() vm_qemu_pid=""
  trap vm_stage_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
