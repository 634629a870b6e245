# shellcheck shell=bash
# Sourced by the scripts that boot arm64 guests (scripts/device-vm.sh,
# scripts/power-cut.sh), from the repository's root: the shared files, one a
# concern, in the order they need each other.
. scripts/packages.sh
. scripts/vm-stage.sh
. scripts/vm-packages.sh
. scripts/vm-image.sh
. scripts/vm-qemu.sh
