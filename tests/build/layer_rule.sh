#!/usr/bin/env bash
# The library's layer rule (CONTRIBUTING.md, "Library code"): no include goes
# up the order service -> partition -> gpt -> transfer -> ufs_bsg; util/
# serves them all; include/ and the platform/ stand-ins lie below the
# library and include none of it. Below gpt/, nothing names the registry's
# globals but the exceptions CONTRIBUTING.md lists.
#
# usage: layer_rule.sh check ROOT      checks the tree at ROOT
#        layer_rule.sh self-test ROOT  plants an upward include and a
#                                      registry read in a scratch copy of
#                                      ROOT's library and requires both found
# Reads from its caller: nothing but its arguments. Sets: nothing; prints
# each violation on stderr and exits 1 when there is one.
set -euo pipefail

# The layers, lowest first; a file may include its own layer and those
# before it. include/ and platform/ share the lowest rank.
readonly layer_folders=(include platform util ufs_bsg transfer gpt partition service)
# Files below gpt/ that may name gpt, disk_array or null_guid, and why.
readonly registry_readers=(
  # ufs_bsg_read/ufs_bsg_write are exported and take gpt.sector_size.
  ufs_bsg/ufs_bsg.cpp
)

layer_rank() {
  local top=${1%%/*}
  case $top in
    include | platform) echo 0 ;;
    util) echo 1 ;;
    ufs_bsg) echo 2 ;;
    transfer) echo 3 ;;
    gpt) echo 4 ;;
    partition) echo 5 ;;
    service) echo 6 ;;
    *) echo -1 ;;
  esac
}

# The repository path an include of file resolves to, or nothing: beside
# the file, from the root, then from include/ and the stand-ins' include/.
layer_resolve() {
  local root=$1 file=$2 name=$3 cand
  for cand in "$root/$(dirname "$file")/$name" "$root/$name" "$root/include/$name" \
    "$root"/platform/*/include/"$name"; do
    if [ -f "$cand" ]; then
      realpath -m --relative-to="$root" "$cand"
      return
    fi
  done
}

layer_is_folder() {
  local top=$1 f
  for f in "${layer_folders[@]}"; do [ "$top" = "$f" ] && return 0; done
  return 1
}

# Prints one line per include that goes up, or cannot be placed.
layer_includes() {
  local root=$1 file rank line name target trank
  while IFS= read -r file; do
    rank=$(layer_rank "$file")
    while IFS= read -r line; do
      name=${line#*[\"<]}
      name=${name%%[\">]*}
      # A system header, unless it names a folder of the library.
      if [[ $line == *'<'* ]] && ! layer_is_folder "${name%%/*}"; then continue; fi
      target=$(layer_resolve "$root" "$file" "$name")
      if [ -z "$target" ]; then
        [[ $line == *'<'* ]] && continue
        echo "$file: #include \"$name\" names no file of the tree"
        continue
      fi
      trank=$(layer_rank "$target")
      if [ "$trank" -lt 0 ]; then
        echo "$file: includes $target, outside the library's layers"
      elif [ "$rank" -eq 0 ] && [ "$trank" -gt 0 ]; then
        echo "$file: includes $target: include/ and platform/ lie below the library"
      elif [ "$trank" -gt "$rank" ]; then
        echo "upward include: $file includes $target"
      fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$root/$file" || true)
  done < <(layer_files "$root")
}

layer_files() {
  local root=$1
  (cd "$root" && find "${layer_folders[@]}" -type f \( -name '*.h' -o -name '*.c' -o -name '*.cpp' \) | sort)
}

# Files below gpt/ that name the registry's globals outside comments.
layer_registry_reads() {
  local root=$1 file rank allowed f
  while IFS= read -r file; do
    rank=$(layer_rank "$file")
    if [ "$rank" -lt 1 ] || [ "$rank" -gt 3 ]; then continue; fi
    allowed=0
    for f in "${registry_readers[@]}"; do [ "$file" = "$f" ] && allowed=1; done
    [ "$allowed" -eq 1 ] && continue
    sed -e 's://.*$::' "$root/$file" | grep -nE '\b(gpt\.|disk_array\b|null_guid\b)' |
      sed "s:^:$file\::; s:$: (a registry read below gpt/ that CONTRIBUTING.md does not list):" || true
  done < <(layer_files "$root")
}

layer_check() {
  local root=$1 found
  if [ ! -d "$root/gpt" ] || [ ! -d "$root/service" ]; then
    echo "layer_rule.sh: $root holds no library" >&2
    return 1
  fi
  found=$(
    layer_includes "$root"
    layer_registry_reads "$root"
  )
  if [ -n "$found" ]; then
    echo "$found" >&2
    echo "layer rule: $(wc -l <<<"$found") violation(s); the rule is in CONTRIBUTING.md," \
      "\"Library code\"" >&2
    return 1
  fi
  echo "layer rule holds for $(layer_files "$root" | wc -l) files of the library"
}

# The check must see both kinds of fault, or it proves nothing.
layer_self_test() {
  local root=$1 scratch out status=0
  scratch=$(mktemp -d)
  # shellcheck disable=SC2064 # the path is fixed now, on purpose
  trap "rm -rf '$scratch'" EXIT
  (cd "$root" && cp -r --parents "${layer_folders[@]}" "$scratch")
  echo '#include "service/service.h"' >>"$scratch/transfer/transfer.h"
  echo 'inline int planted() { return gpt.dev_type; }' >>"$scratch/transfer/transfer.h"
  out=$(layer_check "$scratch" 2>&1) || status=$?
  if [ "$status" -ne 1 ] ||
    ! grep -qF 'upward include: transfer/transfer.h includes service/service.h' <<<"$out" ||
    ! grep -qF 'transfer/transfer.h:' <<<"$(grep 'registry read below gpt' <<<"$out")"; then
    echo "layer_rule.sh missed a planted fault (status $status):" >&2
    echo "$out" >&2
    return 1
  fi
  echo "planted faults found:"
  echo "$out"
}

main() {
  case ${1-} in
    check) layer_check "$2" ;;
    self-test) layer_self_test "$2" ;;
    *)
      echo "usage: layer_rule.sh check|self-test ROOT" >&2
      return 2
      ;;
  esac
}

main "$@"
