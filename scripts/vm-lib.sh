# shellcheck shell=bash
# Sourced by the scripts that boot arm64 guests (scripts/device-vm.sh,
# scripts/power-cut.sh), from the repository's root, after scripts/lib.sh:
# the VM files, one a concern, each with its own prefix, in the order they
# need each other. Each file's head lists what it reads and sets.
. scripts/vm-stage.sh
. scripts/vm-packages.sh
. scripts/vm-image.sh
. scripts/vm-qemu.sh
