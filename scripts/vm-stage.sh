# shellcheck shell=bash
# Sourced by the scripts that boot arm64 guests (scripts/device-vm.sh,
# scripts/power-cut.sh): stage lines, one-line failures and the cleanup on
# every exit.
#
# The caller sets prog (the name in failure lines), stage_prefix (that of
# the stage lines) and tmp (its temporary directory), then calls
# install_cleanup; it adds its loop devices to loops[] and its child
# processes to children[]. QEMU's pid is qemu_pid (scripts/vm-qemu.sh).
# shellcheck disable=SC2154  # prog and tmp are the caller's

# On any exit: ends the children (TERM, then reaped) and QEMU (KILL), detaches
# the loop devices, runs the caller's cleanup_hook if it has one, and removes
# $tmp unless the variable named by install_cleanup's argument is set.
vm_cleanup() {
  local rc=$? l p
  trap '' INT TERM
  for p in "${children[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${children[@]}"; do wait "$p" 2>/dev/null || true; done
  qemu_kill
  for l in "${loops[@]}"; do
    losetup -d "$l" 2>/dev/null || echo "$prog: could not detach $l" >&2
  done
  ! declare -F cleanup_hook >/dev/null || cleanup_hook || true
  if [ -z "${!keep_var:-}" ]; then rm -rf "$tmp"; else echo "$prog: kept $tmp"; fi
  exit "$rc"
}

# Starts what the cleanup owns afresh (a machine run in a subshell must not
# end its siblings) and installs it on EXIT; $1 names the variable that
# keeps $tmp when set.
install_cleanup() {
  keep_var=$1
  # shellcheck disable=SC2034  # qemu_pid is scripts/vm-qemu.sh's
  loops=() children=() qemu_pid=""
  trap vm_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Starts the stage lines afresh: SECONDS counts this run's own time.
stages_begin() {
  SECONDS=0
  stage_name=setup
  stage_start=0
  summary=()
}

stage() {
  [ "$stage_name" = setup ] || summary+=("$stage_name $((SECONDS - stage_start))s")
  stage_name=$1
  stage_start=$SECONDS
  echo "== ${stage_prefix:-device}: $*"
}

die() { echo "$prog: stage ${stage_name:-setup}: $*" >&2; exit 1; }
