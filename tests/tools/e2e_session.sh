#!/usr/bin/env bash
# Runs under gptl_sim (in its namespace): the quick start's session, then
# sgdisk's view of the partitions it used and a lookup of a type that two
# LUNs share. usage: e2e_session.sh OUT_DIR
set -euo pipefail
out=$1
GPTL_DEMO_DIR=$out gptl_demo >"$out/demo.txt"
sgdisk -i 3 /dev/block/sda >"$out/sgdisk-misc.txt"
sgdisk -i 1 /dev/block/sdb >"$out/sgdisk-xbl.txt"
gptl_client lookup DEA0BA2C-CBDD-4805-B4F9-F428251C3E98 >"$out/xbl.txt"
