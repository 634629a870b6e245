# shellcheck shell=bash
# Sourced by the scripts that read Android.bp (tests/build, bionic-check):
# its modules' properties, as bpfmt lays them out (4 spaces a level, a list
# on one line or one quoted value a line). It reads no variable of its
# caller's and sets none; its functions carry the prefix bp_.

# bp_values FILE MODULE PATH: the values of one property of a module, one a
# line, those of the module's defaults first (as the Android build merges
# them). PATH names nested properties with dots (target.android.ldflags);
# lists give each quoted value, a scalar its value without quotes. Prints
# nothing when the module or the property is absent.
bp_values() {
  local bp=$1 module=$2 path=$3 d
  for d in $(bp_props "$bp" | awk -F '\t' -v m="$module" '$1 == m && $2 == "defaults" { print $3 }'); do
    bp_values "$bp" "$d" "$path"
  done
  bp_props "$bp" | awk -F '\t' -v m="$module" -v p="$path" '$1 == m && $2 == p { print $3 }'
}

# Every property of every module: module name, dotted path, value (tab-separated).
bp_props() {
  awk '
    function emit(p, v) { rows[n++] = p "\t" v }
    /^[a-z_]+ \{/ { name = ""; n = 0; list = ""; next }
    /^\}/ {
      for (i = 0; i < n; i++) print name "\t" rows[i]
      n = 0
      next
    }
    list != "" {
      line = $0
      while (match(line, /"[^"]*"/)) {
        emit(list, substr(line, RSTART + 1, RLENGTH - 2))
        line = substr(line, RSTART + RLENGTH)
      }
      if ($0 ~ /^ *\],?$/) list = ""
      next
    }
    match($0, /^ +[a-z_0-9]+: /) {
      depth = (RLENGTH - length($1) - 1) / 4
      key = $1
      sub(/:$/, "", key)
      at[depth] = key
      path = at[1]
      for (i = 2; i <= depth; i++) path = path "." at[i]
      value = substr($0, RSTART + RLENGTH)
      sub(/,$/, "", value)
      if (value ~ /^\[/) {
        line = value
        while (match(line, /"[^"]*"/)) {
          emit(path, substr(line, RSTART + 1, RLENGTH - 2))
          line = substr(line, RSTART + RLENGTH)
        }
        if (value !~ /\]$/) list = path
      } else if (value != "{") {
        gsub(/"/, "", value)
        if (path == "name") name = value
        emit(path, value)
      }
    }
  ' "$1"
}
