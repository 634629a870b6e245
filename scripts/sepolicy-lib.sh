# shellcheck shell=bash
# Sourced by the scripts that compile the platform's SELinux policy with
# policy folders of ours (scripts/sepolicy-check.sh; the device tier's
# enforcing machine): the compile as the platform build makes it, the
# merged file_contexts, and the one line or failure when the platform's
# folder is not set. Run from the repository's root; the functions return
# non-zero with their reasons on stderr and leave dying to the caller.
#
# The caller sets:
#   GPTL_PLATFORM_SEPOLICY  a system/sepolicy folder: public/, private/,
#                           vendor/, reqd_mask/, flagging/te_macros,
#                           build/soong/policy.go
#   CI                      "true": sepolicy_platform fails without the folder
# This file sets:
#   sepolicy_packages[]     the Debian packages the functions need
#   sepolicy_platform       the folder, once sepolicy_platform has accepted it
#
# Functions:
#   sepolicy_platform STAGE     0 with sepolicy_platform set; 1 after one line
#                               saying STAGE was skipped (setting unset); 2
#                               with the reason on stderr (unset under CI,
#                               or not a policy folder)
#   sepolicy_compile OUT DIR... OUT/policy.conf and OUT/policy.30: the
#                               platform's policy with each DIR's files
#                               after its own (a vendor policy folder, as
#                               BOARD_VENDOR_SEPOLICY_DIRS adds one), every
#                               neverallow checked; on failure prints
#                               checkpolicy's lines and, for each neverallow
#                               broken, the DIRs' rules that grant it
#   sepolicy_compile_vendor OUT DIR...
#                               OUT/vendor.conf and OUT/vendor.cil: the DIRs
#                               compiled as the Treble build compiles vendor
#                               policy, against the platform's public/ (and
#                               reqd_mask/, vendor/) only, so that a rule
#                               naming a private type fails
#   sepolicy_statements CONF DIR...
#                               the statements DIRs' files put into the m4
#                               output CONF, macros expanded: FILE:LINE, a
#                               tab, the statement
#   sepolicy_file_contexts OUT DIR...
#                               OUT/file_contexts: the platform's
#                               (private/, then vendor/), then each DIR's, as
#                               the device's are merged: the last line that
#                               matches a path wins
# shellcheck disable=SC2034  # for the callers' ensure_packages
sepolicy_packages=(m4 checkpolicy policycoreutils)

sepolicy_platform() {
  local stage=$1 dir=${GPTL_PLATFORM_SEPOLICY:-}
  if [ -z "$dir" ]; then
    if [ "${CI:-}" = true ]; then
      echo "$stage: GPTL_PLATFORM_SEPOLICY is not set (a system/sepolicy folder); CI=true needs it" >&2
      return 2
    fi
    echo "== $stage: skipped: set GPTL_PLATFORM_SEPOLICY to a system/sepolicy folder"
    return 1
  fi
  local f
  for f in public/te_macros private/security_classes vendor reqd_mask flagging/te_macros build/soong/policy.go; do
    if [ ! -e "$dir/$f" ]; then
      echo "$stage: GPTL_PLATFORM_SEPOLICY=$dir is not a system/sepolicy folder: no $f" >&2
      return 2
    fi
  done
  sepolicy_platform=$dir
}

# The names of policyConfOrder in policy.go: the order the build
# concatenates the policy's files in.
sepolicy_conf_order() {
  sed -n '/^var policyConfOrder = \[\]string{/,/^}/s/^[[:space:]]*"\([^"]*\)",$/\1/p' \
    "$sepolicy_platform/build/soong/policy.go"
}

# The m4 defines of a user build of a full-Treble arm64 device, one
# -DNAME=VALUE a line. Every -D that policy.go passes must have a value
# here: a platform tree that adds one fails rather than compiling without it.
# The flags' target_flag_* stay undefined, which reads as disabled.
sepolicy_defines() {
  local -A v=(
    [mls_num_sens]=1 [mls_num_cats]=1024 [target_arch]=arm64
    [target_with_asan]=false [target_with_dexpreopt]=true
    [target_with_native_coverage]=false [target_build_variant]=user
    [target_full_treble]=true [target_compatible_property]=true
    [target_treble_sysprop_neverallow]=true [target_enforce_sysprop_owner]=true
    [target_exclude_build_test]=false
    [target_requires_insecure_execmem_for_swiftshader]=false
    [target_enforce_debugfs_restriction]=true [target_recovery]=false
  )
  local names n
  names=$(grep -o '"-D [a-z_0-9]*=' "$sepolicy_platform/build/soong/policy.go" | sed 's/^"-D //; s/=$//')
  [ -n "$names" ] || { echo "no -D NAME= in policy.go" >&2; return 1; }
  for n in $names; do
    [ -n "${v[$n]:-}" ] || { echo "policy.go passes -D $n=, which scripts/sepolicy-lib.sh does not set" >&2; return 1; }
    printf -- '-D%s=%s\n' "$n" "${v[$n]}"
  done
}

# FILE, or the file it names: the platform's reqd_mask/ links its files to
# private/, and a copy that keeps the links as text files holds the
# target's relative path.
sepolicy_file() {
  local f=$1 target=""
  [ "$(stat -c %s "$f")" -gt 128 ] || target=$(<"$f")
  if [[ $target =~ ^\.\./[A-Za-z0-9_/]+$ ]] && [ -f "$(dirname "$f")/$target" ]; then
    echo "$(dirname "$f")/$target"
  else
    echo "$f"
  fi
}

# The policy's files in the build's order: for each name of the order, the
# files of that name in each folder, in the folders' order. The attributes
# files of all folders come before any *.te; flagging/te_macros comes
# before the other te_macros.
sepolicy_sources() {
  local p=$sepolicy_platform name d f order
  local dirs=("$@")
  order=$(sepolicy_conf_order)
  [ -n "$order" ] || { echo "no policyConfOrder in $p/build/soong/policy.go" >&2; return 1; }
  for name in $order; do
    if [ "$name" = 'attributes|*.te' ]; then
      for d in "${dirs[@]}"; do [ ! -f "$d/attributes" ] || sepolicy_file "$d/attributes"; done
      for d in "${dirs[@]}"; do
        for f in "$d"/*.te; do [ ! -f "$f" ] || sepolicy_file "$f"; done
      done
      continue
    fi
    [ "$name" != te_macros ] || echo "$p/flagging/te_macros"
    for d in "${dirs[@]}"; do [ ! -f "$d/$name" ] || sepolicy_file "$d/$name"; done
  done
}

# OUT/NAME.conf from the folders, through m4 with the build's defines.
sepolicy_conf() {
  local conf=$1 defines sources
  shift
  defines=$(sepolicy_defines) || return 1
  sources=$(sepolicy_sources "$@") || return 1
  local -a d s
  mapfile -t d <<<"$defines"
  mapfile -t s <<<"$sources"
  m4 --fatal-warnings -s "${d[@]}" "${s[@]}" >"$conf" || {
    echo "m4 failed on the policy's files" >&2
    return 1
  }
}

# The statements that the files of DIRs put into the m4 output CONF, macros
# expanded, one a line: FILE:LINE (where it starts in its file as written),
# a tab, the statement.
sepolicy_statements() {
  local conf=$1
  shift
  awk -v dirs="$(printf '%s\n' "$@")" '
    BEGIN { n = split(dirs, d, "\n") }
    /^#line [0-9]+/ { line = $2 - 1; if (NF > 2) { file = $3; gsub(/"/, "", file) }; next }
    {
      line++
      ours = 0
      for (i = 1; i <= n; i++) if (d[i] != "" && index(file, d[i] "/") == 1) ours = 1
      if (!ours) { stmt = ""; next }
      text = $0
      sub(/#.*/, "", text)
      if (stmt == "" && text ~ /^[ \t]*$/) next
      if (stmt == "") at = file ":" line
      stmt = stmt " " text
      if (text !~ /;/) next
      gsub(/[ \t]+/, " ", stmt)
      sub(/^ /, "", stmt)
      print at "\t" stmt
      stmt = ""
    }' "$conf"
}

# The rules of DIRs in CONF that may grant what checkpolicy's line LINE
# says a neverallow forbids ("violated by allow S T:C { ... };"): those
# naming T and C, else those naming S and C. Prints FILE:LINE and the
# rule's first line as written.
sepolicy_rule_of() {
  local conf=$1 line=$2 s t c found
  shift 2
  [[ $line =~ violated\ by\ allow(xperm)?\ ([^ ]+)\ ([^ :]+):([^ ]+) ]] || return 0
  s=${BASH_REMATCH[2]} t=${BASH_REMATCH[3]} c=${BASH_REMATCH[4]}
  found=$(sepolicy_statements "$conf" "$@" | awk -F '\t' -v s="$s" -v t="$t" -v c="$c" '
    function word(text, w) { return text ~ ("(^|[^A-Za-z0-9_])" w "([^A-Za-z0-9_]|$)") }
    $2 ~ /^allow(xperm)? / && word($2, c) {
      if (word($2, t)) exact[++ne] = $1
      else if (word($2, s)) near[++nn] = $1
    }
    END {
      if (ne) for (i = 1; i <= ne; i++) print exact[i]
      else for (i = 1; i <= nn; i++) print near[i]
    }')
  if [ -z "$found" ]; then
    echo "  no rule of ours names $t:$c or $s with $c: the grant comes through an attribute or a macro"
    return 0
  fi
  local at file n
  while IFS= read -r at; do
    file=${at%:*} n=${at##*:}
    echo "  our rule: $at: $(sed -n "${n}p" "$file" | sed 's/^[[:space:]]*//')"
  done <<<"$found"
}

# Runs checkpolicy with ARGS on CONF; on failure prints its lines and, for
# each neverallow broken, the rules of DIRs that grant it.
sepolicy_checkpolicy() {
  local conf=$1 line log=${1%.conf}.log
  shift
  local -a args=()
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  if checkpolicy "${args[@]}" "$conf" >"$log" 2>&1; then return 0; fi
  echo "checkpolicy refused the policy:" >&2
  while IFS= read -r line; do
    echo "$line" >&2
    [[ $line != *violated\ by* ]] || sepolicy_rule_of "$conf" "$line" "$@" >&2
  done <"$log"
  return 1
}

sepolicy_compile() {
  local out=$1 p=$sepolicy_platform
  shift
  mkdir -p "$out"
  sepolicy_conf "$out/policy.conf" "$p/public" "$p/private" "$p/vendor" "$@" &&
    sepolicy_checkpolicy "$out/policy.conf" -M -c 30 -o "$out/policy.30" -- "$@"
}

sepolicy_compile_vendor() {
  local out=$1 p=$sepolicy_platform
  shift
  mkdir -p "$out"
  sepolicy_conf "$out/vendor.conf" "$p/public" "$p/reqd_mask" "$p/vendor" "$@" &&
    sepolicy_checkpolicy "$out/vendor.conf" -C -M -c 30 -o "$out/vendor.cil" -- "$@"
}

sepolicy_file_contexts() {
  local out=$1 d defines
  shift
  local files=("$sepolicy_platform/private/file_contexts" "$sepolicy_platform/vendor/file_contexts")
  for d in "$@"; do [ ! -f "$d/file_contexts" ] || files+=("$d/file_contexts"); done
  defines=$(sepolicy_defines) || return 1
  local -a dd
  mapfile -t dd <<<"$defines"
  mkdir -p "$out"
  # The build runs the contexts through m4 as well; its line markers are
  # comments to libselinux.
  m4 --fatal-warnings -s "${dd[@]}" "${files[@]}" >"$out/file_contexts"
}
