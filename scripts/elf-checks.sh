# shellcheck shell=bash
# Sourced by the scripts that check a built ELF file for the device
# (scripts/cross-aarch64.sh, scripts/bionic-check.sh). It reads no variable
# of its caller's and sets none; its functions carry the prefix elf_.

# elf_check_load_alignment READELF FILE: Android 15 and later also run on
# kernels with 16 KiB pages, where the loader maps each LOAD segment at a
# multiple of the page size: every segment must be aligned to at least
# 16 KiB, its offset and address congruent modulo that alignment. Prints one
# line with the segments' alignments; returns 1 with the program headers
# otherwise. READELF is any readelf that takes -lW (binutils' or LLVM's).
elf_check_load_alignment() {
  local readelf=$1 file=$2 segments off vaddr align
  segments=$("$readelf" -lW "$file" | awk '$1 == "LOAD" { print $2, $3, $NF }')
  [ -n "$segments" ] || { echo "$file has no LOAD segments" >&2; return 1; }
  while read -r off vaddr align; do
    if (( align < 16384 || (off - vaddr) % align != 0 )); then
      echo "$file: LOAD segment at offset $off, address $vaddr is aligned to $align, not to 16 KiB or more:" >&2
      "$readelf" -lW "$file" >&2
      return 1
    fi
  done <<<"$segments"
  echo "   $file: $(wc -l <<<"$segments") LOAD segments, aligned to $(awk '{ print $3 }' <<<"$segments" | sort -u | paste -sd,)"
}
