#!/usr/bin/env bash
# The policy kit (examples/sepolicy/) against the platform's own policy:
#  - compiles the platform's policy with the kit added as the platform build
#    adds a vendor policy folder, every neverallow checked; a neverallow the
#    kit breaks fails with checkpolicy's line (the platform rule's file and
#    line) and the kit's rule that breaks it;
#  - compiles the kit as the Treble build compiles vendor policy, against
#    the platform's public policy only: a rule naming a private type fails;
#  - the kit has no permissive statement and no rule that names an
#    attribute (other than its own), which would span other domains' types;
#  - setfiles -c: the kit's file_contexts, and the platform's with the
#    kit's after them, name only contexts of the compiled policy; the kit's
#    node types are dev_type and its binary's a file_type, as the build's
#    checkfc requires;
#  - libselinux's lookup in the merged file_contexts gives each path of
#    tests/sepolicy/nodes.txt the type listed there, and leaves the
#    platform's label on the paths listed with "-";
#  - self-test: the same compile of a scratch copy of the kit with one
#    planted rule the platform forbids (the daemon's domain opening a
#    block_device node) must fail on that neverallow, naming the planted
#    rule; a plant that compiles fails the run.
# Both compiles run side by side. One line per stage and the time; non-zero
# exit on any failure.
#
#   scripts/sepolicy-check.sh [build root]   (default $GPTL_BUILD_ROOT or build)
#
# Reads GPTL_PLATFORM_SEPOLICY (a system/sepolicy folder; unset: one line
# saying the stage was skipped, or a failure under CI=true) and CI.
# Writes <build root>/sepolicy/: kit/ (policy.conf, policy.30,
# file_contexts: the platform's and the kit's), vendor/ (vendor.cil),
# plant/ (the self-test's). The compile itself is scripts/sepolicy-lib.sh's,
# for other scripts to reuse with folders of their own.
# Installs m4, checkpolicy, policycoreutils (setfiles), setools (seinfo)
# and selinux-utils (selabel_lookup) when missing.
#
# An entry script: it reads from its caller only the argument and the
# variables above, and sets nothing for it. Its functions share kit (the
# kit's folder), nodes (the table), domain (the daemon's), plant (the
# planted rule) and out (its output folder), set in main.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
. scripts/sepolicy-lib.sh

# The scratch copy of the kit with the planted rule at the end of the
# domain's file.
plant_kit() {
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$kit"/* "$dir"/
  printf '\n# Planted by scripts/sepolicy-check.sh: must break a neverallow.\n%s\n' "$plant" \
    >>"$dir/$domain.te"
}

# No permissive statement, and no rule that names an attribute other than
# the kit's own: such an attribute spans other domains' types.
check_kit_rules() {
  local out=$1 bad
  seinfo "$out/policy.30" -a | sed -n 's/^ *\([a-z0-9_]\+\)$/\1/p' >"$out/attributes.txt"
  [ -s "$out/attributes.txt" ] || die "seinfo listed no attribute"
  bad=$(sepolicy_statements "$out/policy.conf" "$kit" | awk -F '\t' -v list="$out/attributes.txt" '
    BEGIN { while ((getline a < list) > 0) attr[a] = 1 }
    $2 ~ /^attribute / { a = $2; sub(/^attribute /, "", a); sub(/;.*/, "", a); own[a] = 1; next }
    $2 ~ /^permissive / { print $1 ": a permissive statement: " $2; next }
    $2 ~ /^allow(xperm)? / {
      n = split($2, w, /[^A-Za-z0-9_]+/)
      found = ""
      for (i = 2; i <= n; i++) if (w[i] != "" && w[i] in attr && !(w[i] in own)) found = found " " w[i]
      if (found != "") print $1 ": names the attribute" found ": " $2
    }') || die "could not read the kit's rules from $out/policy.conf"
  [ -z "$bad" ] || die "the kit grants beyond its own types:"$'\n'"$bad"
}

# setfiles -c and the types' attributes, as the platform build's checkfc.
check_file_contexts() {
  local out=$1 fc t path f1 f2 attrs
  for fc in "$kit/file_contexts" "$out/file_contexts"; do
    setfiles -c "$out/policy.30" "$fc" || die "setfiles -c refused $fc"
  done
  for attrs in dev_type file_type; do
    seinfo "$out/policy.30" -xa "$attrs" >"$out/$attrs.txt" || die "seinfo -a $attrs failed"
  done
  while read -r path f1 f2; do
    [[ $path == /* ]] || continue
    t=${f2:-$f1} t=${t##*:object_r:} t=${t%%:*}
    if [[ $path == /dev/* ]]; then attrs=dev_type; else attrs=file_type; fi
    grep -qw "$t" "$out/$attrs.txt" ||
      die "$kit/file_contexts gives $path the type $t, which is not a $attrs"
  done <"$kit/file_contexts"
}

# Every path of the node table, looked up as the device manager does.
check_labels() {
  local fc=$1 path kind want got mode checked=0 ours
  ours=$(sed -n 's/^type \([a-z0-9_]*\)[ ,;].*/\1/p' "$kit"/*.te | paste -sd '|')
  [ -n "$ours" ] || die "no type declared in $kit/*.te"
  while read -r path kind want; do
    case $kind in
      b) mode=24576 ;;
      c) mode=8192 ;;
      f) mode=32768 ;;
      l) mode=40960 ;;
      *) die "$nodes: $path: unknown kind '$kind'" ;;
    esac
    got=$(selabel_lookup -b file -k "$path" -t "$mode" -f "$fc") || die "selabel_lookup $path failed"
    got=${got##*:object_r:} got=${got%%:*}
    if [ "$want" = - ]; then
      [[ ! $got =~ ^($ours)$ ]] || die "$path ($kind) is labelled $got: no kit type may catch it"
    else
      [ "$got" = "$want" ] || die "$path ($kind) is labelled $got, not $want"
    fi
    checked=$((checked + 1))
  done < <(grep -v -e '^#' -e '^[[:space:]]*$' "$nodes")
  [ "$checked" -gt 0 ] || die "$nodes lists no path"
  echo "$checked paths of $nodes labelled as listed"
}

# The planted compile must have failed on a neverallow, with checkpolicy's
# line for block_device:blk_file and the planted rule named as ours.
check_plant() {
  local rc=$1 log=$2
  [ "$rc" -ne 0 ] || die "the planted rule compiled: the neverallows were not checked ($plant)"
  grep -q "neverallow on line .* violated by allow $domain block_device:blk_file" "$log" ||
    die "the planted compile failed, but not on the block_device neverallow: $(head -5 "$log")"
  grep -F "our rule: " "$log" | grep -qF "$plant" ||
    die "the planted compile failed without naming the planted rule"
  grep -E 'neverallow on line|our rule: ' "$log" | sed 's/^/  /'
}

main() {
  local root=${1:-${GPTL_BUILD_ROOT:-build}} rc=0 plant_pid plant_rc=0
  prog=sepolicy-check
  stage_prefix=sepolicy
  stage_begin
  kit=examples/sepolicy
  nodes=tests/sepolicy/nodes.txt
  domain=gpt_listenerd
  plant="allow $domain block_device:blk_file { open read write };"
  out=$root/sepolicy
  sepolicy_platform sepolicy || rc=$?
  [ "$rc" -ne 1 ] || exit 0
  [ "$rc" -eq 0 ] || exit 1
  ensure_packages "${sepolicy_packages[@]}" setools selinux-utils
  rm -rf "$out"
  mkdir -p "$out"

  stage compile "the policy of $sepolicy_platform with $kit, every neverallow checked (the self-test's beside it)"
  plant_kit "$out/plant/sepolicy"
  sepolicy_compile "$out/plant" "$out/plant/sepolicy" >"$out/plant.log" 2>&1 &
  plant_pid=$!
  # A failure before the wait ends the planted compile: the subshell and
  # its m4 or checkpolicy.
  # shellcheck disable=SC2064  # this run's pid, now
  trap "pkill -P $plant_pid 2>/dev/null; kill $plant_pid 2>/dev/null || true" EXIT
  sepolicy_compile "$out/kit" "$kit" || die "the kit breaks the platform's policy (above)"
  echo "policy.30: $(stat -c %s "$out/kit/policy.30") bytes, sha256 $(sha256sum "$out/kit/policy.30" | cut -c1-16)"

  stage vendor "policy: $kit against the platform's public policy alone"
  sepolicy_compile_vendor "$out/vendor" "$kit" || die "the kit names what the platform keeps private (above)"

  stage rules "of $kit: no permissive statement, no rule naming an attribute"
  check_kit_rules "$out/kit"

  stage setfiles "-c on $kit/file_contexts, and on the platform's with the kit's; the types' attributes"
  sepolicy_file_contexts "$out/kit" "$kit" || die "could not merge the file_contexts"
  check_file_contexts "$out/kit"

  stage labels "of $nodes through libselinux, the kit's file_contexts after the platform's"
  check_labels "$out/kit/file_contexts"

  stage self-test "'$plant' in a copy of the kit must fail the compile"
  wait "$plant_pid" || plant_rc=$?
  trap - EXIT
  check_plant "$plant_rc" "$out/plant.log"

  stage passed
  echo "== sepolicy: summary: ${summary[*]}; total ${SECONDS}s"
}

main "$@"
