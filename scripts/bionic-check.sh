#!/usr/bin/env bash
# Builds the library and the daemon against Android's C library, as the
# platform build would, and checks what they bind to. clang 19 compiles
# them for aarch64-linux-android at the kit's minimum API level with the
# platform's headers, LLVM's libc++ headers and liblog's; lld links them
# against stubs made from the platform's symbol maps at that level. Then:
# every undefined symbol is one the platform gives a vendor library at that
# level, or liblog's, libc++'s, the channel library's (the daemon: zlib's
# and the library's); the library exports exactly its version script; every
# LOAD segment is aligned to 16 KiB. A self-test first shows that a call
# newer than the level (close_range) fails the headers, the symbol check
# and the link.
#
#   scripts/bionic-check.sh [build root]   (default $GPTL_BUILD_ROOT or build)
#
# Reads GPTL_BUILD_ROOT (when no build root is given) and
# GPTL_PLATFORM_BIONIC, a bionic folder (libc/include, libc/kernel,
# libc/libc.map.txt, libm/libm.map.txt, libdl/libdl.map.txt; a relative
# path is taken from the repository's root, as the build root is); without
# it the stage says so and is skipped, or fails when CI=true. Reads
# Android.bp (the library's sources, flags, libraries, version script and
# ldflags) and tools/CMakeLists.txt (the daemon's sources). Installs its
# Debian packages as root. Writes only <build root>/bionic.
#
# An entry script: it sets nothing for its caller. Its functions share
# what settings() fixes (min_api, target, the include folders,
# channel_header, android_cflags[], android_ldflags[], libcxx_symbols[]),
# bionic, out (<build root>/bionic) and jobs, set in main, the compiler and
# its flags, set by set_flags (cxx[], c_sysroot_flags[], sysroot_flags[],
# link_flags[], lib_flags[], daemon_flags[]), and objects[], set by compile.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
. scripts/android-bp.sh
. scripts/elf-checks.sh

# What the check holds the build to; set once, read everywhere below.
settings() {
  # The kit's minimum API level: Android 10. Nothing the library or the
  # daemon calls is newer; the daemon looks up liblog's minimum-priority
  # call (API 30) with dlsym and runs without it.
  declare -gr min_api=29
  declare -gr target=aarch64-linux-android$min_api
  declare -gr libcxx_include=/usr/lib/llvm-19/include/c++/v1
  declare -gr liblog_include=/usr/include/android
  declare -gr channel_header=platform/trovix/include/TrovixAPI.h

  # What the platform build adds to every device module, as far as it bears
  # on what a module binds to (fortified calls, the stack protector) and how
  # it loads. Its arm64 page size is 4 KiB unless the product asks for more
  # (clang 19 alone would give 16 KiB): a module's own ldflags come after it,
  # so the 16 KiB alignment has to come from Android.bp.
  declare -gra android_cflags=(-O2 -fPIC -D_FORTIFY_SOURCE=2 -fstack-protector-strong
    -ffunction-sections -fdata-sections)
  # shellcheck disable=SC2054  # the commas belong to -Wl, options
  declare -gra android_ldflags=(-Wl,--no-undefined -Wl,-z,defs -Wl,-z,relro -Wl,-z,now
    -Wl,-z,noexecstack -Wl,--hash-style=gnu -Wl,--build-id=md5 -Wl,--fatal-warnings
    -Wl,-z,max-page-size=4096)

  # libc++'s symbols that the objects need: the platform's libc++.so
  # (libc++abi within it) provides them. Mangled, as the objects name them.
  declare -gra libcxx_symbols=(
    _ZNSt3__15mutex4lockEv                   # std::mutex::lock()
    _ZNSt3__15mutex6unlockEv                 # std::mutex::unlock()
    _ZNSt3__15mutexD1Ev                      # std::mutex::~mutex()
    _ZNSt3__122__libcpp_verbose_abortEPKcz   # std::__libcpp_verbose_abort(char const*, ...)
    _ZNSt3__19to_stringEj                    # std::to_string(unsigned int)
    _ZNSt3__19to_stringEm                    # std::to_string(unsigned long)
    # std::string's members and operator+(char const*, std::string const&)
    _ZNSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEE21__grow_by_and_replaceEmmmmmmPKc
    _ZNSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEE6appendEPKc
    _ZNSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEE6insertEmPKcm
    _ZNSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEE9push_backEc
    _ZNSt3__1plIcNS_11char_traitsIcEENS_9allocatorIcEEEENS_12basic_stringIT_T0_T1_EEPKS6_RKS9_
    _Znwm                                    # operator new(unsigned long)
    _ZdlPvm                                  # operator delete(void*, unsigned long)
    __cxa_guard_acquire                      # function-local statics
    __cxa_guard_release
  )
}

main() {
  local root=${1:-${GPTL_BUILD_ROOT:-build}}
  settings
  prog="bionic-check"
  stage_prefix=bionic
  stage_begin
  bionic=${GPTL_PLATFORM_BIONIC:-}
  if [ -z "$bionic" ]; then
    [ "${CI:-}" != true ] || die "GPTL_PLATFORM_BIONIC is not set (a bionic folder); CI needs this stage"
    echo "== bionic: skipped (set GPTL_PLATFORM_BIONIC to a bionic folder to run it)"
    return 0
  fi
  if [ ! -f "$bionic/libc/libc.map.txt" ] || [ ! -d "$bionic/libc/include" ]; then
    die "GPTL_PLATFORM_BIONIC=$bionic is not a bionic folder (no libc/libc.map.txt, libc/include)"
  fi
  ensure_packages clang-19 libc++-19-dev lld-19 llvm-19 android-liblog-dev zlib1g-dev
  out=$root/bionic
  rm -rf "$out"
  mkdir -p "$out"/{lists,stubs,lib,daemon,selftest}
  jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
  set_flags

  stage lists "symbol lists and stubs at API $min_api"
  make_lists
  make_stubs

  stage self-test "close_range (API 34) refused at API $min_api"
  self_test

  stage library "libgpt_listener.so for $target"
  build_library

  stage daemon "gpt_listenerd for $target"
  build_daemon
  check_libcxx_list

  stage end
  echo "== bionic: summary: ${summary[*]}; total ${SECONDS}s"
}

# The compiler's flags for the platform: its headers only, libc++'s (for
# C++), clang's own, bionic's and the kernel's; liblog's after them all.
# The daemon alone also gets, last, a folder with only Debian's zlib.h
# and zconf.h.
set_flags() {
  local k=$bionic/libc/kernel d h
  cxx=(clang++-19 --target="$target")
  mkdir -p "$out/zlib-include"
  for h in zlib.h zconf.h; do
    ln -sf "$(realpath "/usr/include/$h")" "$out/zlib-include/$h"
  done
  c_sysroot_flags=(-nostdinc -isystem "$(clang-19 -print-resource-dir)/include"
    -isystem "$bionic/libc/include" -isystem "$k/uapi" -isystem "$k/uapi/asm-arm64"
    -isystem "$k/android/uapi" -isystem "$k/android/scsi" -idirafter "$liblog_include")
  sysroot_flags=(-nostdinc++ -isystem "$libcxx_include" "${c_sysroot_flags[@]}")
  link_flags=(-fuse-ld=lld --ld-path="$(command -v ld.lld-19)" -nostdlib "${android_ldflags[@]}"
    -L "$out/stubs")
  # The library as Android.bp builds it; the channel library's header is
  # what its module would export.
  lib_flags=("${sysroot_flags[@]}" "${android_cflags[@]}" "-std=$(bp_one cpp_std)"
    -I "$(dirname "$channel_header")")
  mapfile -t -O ${#lib_flags[@]} lib_flags < <(bp_values Android.bp libgpt_listener cflags)
  mapfile -t -O ${#lib_flags[@]} lib_flags < <(bp_values Android.bp libgpt_listener cppflags)
  for d in $(bp_values Android.bp libgpt_listener local_include_dirs) \
    $(bp_values Android.bp libgpt_listener export_include_dirs); do
    lib_flags+=(-I "$d")
  done
  # The daemon with the defaults' flags, as an executable (PIE), its
  # include folders as tools/CMakeLists.txt gives them.
  daemon_flags=("${sysroot_flags[@]}" "${android_cflags[@]/#-fPIC/-fPIE}" "-std=$(bp_one cpp_std)"
    -fno-exceptions -I tools -I . -I include -idirafter "$out/zlib-include")
  mapfile -t -O ${#daemon_flags[@]} daemon_flags < <(bp_values Android.bp gpt_listener_defaults cflags)
}

# bp_one PROPERTY: a scalar property of libgpt_listener, which must be there.
bp_one() {
  local v
  v=$(bp_values Android.bp libgpt_listener "$1")
  [ -n "$v" ] || die "Android.bp: libgpt_listener has no $1"
  echo "$v"
}

# map_symbols MAP: every symbol the map gives arm64, one a line: name,
# version, first API level, func or var, and public or why it is not
# (a private version, apex-only, platform-only). Levels are numbers or
# codenames; introduced-arm64= wins over introduced=; a version's tags hold
# for its symbols unless they carry their own. versioned=N (the level from
# which a symbol is bound to its version) does not change whether it is
# there: the stubs version every symbol.
map_symbols() {
  awk '
    BEGIN {
      n = split("O 26 O-MR1 27 OMR1 27 P 28 Q 29 R 30 S 31 Sv2 32 Tiramisu 33 UpsideDownCake 34 VanillaIceCream 35", c, " ")
      for (i = 1; i < n; i += 2) codename[c[i]] = c[i + 1]
      split("arm arm64 x86 x86_64 riscv64", a, " ")
      for (i in a) arch[a[i]] = 1
    }
    function level(v) {
      if (v ~ /^[0-9]+$/) return v + 0
      if (v in codename) return codename[v]
      printf "%s:%d: unknown API level %s\n", FILENAME, FNR, v > "/dev/stderr"
      failed = 1
      exit 1
    }
    # Parses the tags after "#" into t[]: intro, arches (when any), apex,
    # llndk, platform-only, var.
    function tags(line, t,   n, w, i, k) {
      split("", t)
      if (!sub(/.*#/, "", line)) return
      n = split(line, w, " ")
      for (i = 1; i <= n; i++) {
        k = w[i]
        if (k ~ /^introduced=/) t["intro"] = level(substr(k, 12))
        else if (k ~ /^introduced-arm64=/) t["intro64"] = level(substr(k, 18))
        else if (k in arch) { t["arches"] = 1; t[k] = 1 }
        else t[k] = 1
      }
    }
    /^[A-Z][A-Z0-9_]* *\{/ {
      version = $1
      tags($0, vt)
      next
    }
    /^\}/ { version = ""; next }
    version != "" && match($0, /^[ \t]+[A-Za-z_][A-Za-z0-9_]*;/) {
      name = substr($0, RSTART, RLENGTH - 1)
      gsub(/[ \t]/, "", name)
      tags($0, st)
      arches = ("arches" in st) ? "st" : (("arches" in vt) ? "vt" : "")
      if (arches == "st" && !("arm64" in st)) next
      if (arches == "vt" && !("arm64" in vt)) next
      lvl = 0
      if ("intro64" in st) lvl = st["intro64"]
      else if ("intro" in st) lvl = st["intro"]
      else if ("intro64" in vt) lvl = vt["intro64"]
      else if ("intro" in vt) lvl = vt["intro"]
      access = "public"
      if (version ~ /_(PRIVATE|PLATFORM)$/) access = "private:" version
      else if (("apex" in st || "apex" in vt) && !("llndk" in st)) access = "private:apex-only"
      else if ("platform-only" in st || "platform-only" in vt) access = "private:platform-only"
      print name, version, lvl, ("var" in st) ? "var" : "func", access
    }
    END { if (failed) exit 1 }
  ' "$1"
}

# header_functions HEADER: the functions that HEADER (a path) itself
# declares, as the platform's headers preprocess it, without those of the
# headers it includes.
header_functions() {
  local h
  h=$(realpath -s "$1")
  "${cxx[@]}" "${c_sysroot_flags[@]}" -E -x c - <<<"#include \"$h\"" |
    awk -v h="$h" '
      /^# [0-9]+ "/ { f = $3; gsub(/"/, "", f); own = f == h; next }
      !own || /^(typedef|struct|union|enum)/ { next }
      match($0, /^(extern )?[A-Za-z_][A-Za-z0-9_ *]*[ *][A-Za-z_][A-Za-z0-9_]* *\(/) {
        s = substr($0, 1, RLENGTH - 1)
        sub(/ *$/, "", s)
        sub(/.*[ *]/, "", s)
        print s
      }' | sort -u
}

# The lists, one per library, in <out>/lists/NAME.txt: name, version (- for
# none) and kind of every symbol it provides at the API level. NAME.map
# keeps all that a platform map gives arm64, to say why a symbol is refused.
make_lists() {
  local l=$out/lists lib
  for lib in libc libm libdl; do
    map_symbols "$bionic/$lib/$lib.map.txt" >"$l/$lib.map" || die "cannot read $bionic/$lib/$lib.map.txt"
    awk -v api="$min_api" '$5 == "public" && $3 <= api && !seen[$1]++ { print $1, $2, $4 }' \
      "$l/$lib.map" >"$l/$lib.txt"
  done
  header_functions "$liblog_include/android/log.h" | awk '{ print $1, "-", "func" }' >"$l/liblog.txt"
  header_functions "$PWD/$channel_header" | awk '{ print $1, "-", "func" }' >"$l/libTrovixAPI.txt"
  printf '%s - func\n' "${libcxx_symbols[@]}" >"$l/libc++.txt"
  header_functions "$out/zlib-include/zlib.h" | awk '{ print $1, "-", "func" }' >"$l/libz.txt"
  vs_globals "$(bp_one version_script)" | awk '{ print $1, "-", "func" }' >"$l/libgpt_listener.txt"
  for lib in libc libm libdl liblog libTrovixAPI libc++ libz libgpt_listener; do
    [ -s "$l/$lib.txt" ] || die "no symbols found for $lib: its list is empty"
    printf '   %s: %d symbols\n' "$lib" "$(wc -l <"$l/$lib.txt")"
  done
}

# vs_globals MAP: the names a version script exports.
vs_globals() {
  awk '/global:/ { g = 1; next } /local:/ { g = 0 } g && /;/ { gsub(/[ \t;]/, ""); if ($0 != "") print }' "$1"
}

# stub_library NAME: <out>/stubs/NAME.so, which defines every symbol of
# NAME's list in its version (a function that returns, 8 bytes of data).
stub_library() {
  local name=$1 list=$out/lists/$1.txt s=$out/stubs/$1 vs=()
  awk '
    $3 == "var" { printf ".data\n.globl %s\n.type %s, %%object\n.size %s, 8\n%s:\n.zero 8\n", $1, $1, $1, $1; next }
    { printf ".text\n.globl %s\n.type %s, %%function\n%s:\nret\n", $1, $1, $1 }
  ' "$list" >"$s.s"
  if awk '$2 != "-" { found = 1 } END { exit !found }' "$list"; then
    awk '
      !($2 in syms) { order[n++] = $2 }
      { syms[$2] = syms[$2] "    " $1 ";\n" }
      END { for (i = 0; i < n; i++) printf "%s {\n  global:\n%s%s};\n", order[i], syms[order[i]], i ? "" : "  local:\n    *;\n" }
    ' "$list" >"$s.map"
    vs=(--version-script "$s.map")
  fi
  clang-19 --target="$target" -c -x assembler "$s.s" -o "$s.o"
  ld.lld-19 -shared -soname "$name.so" "${vs[@]}" "$s.o" -o "$s.so"
}

make_stubs() {
  local lib
  for lib in libc libm libdl liblog libTrovixAPI libc++ libz; do stub_library "$lib"; done
  crt_object so
  crt_object dynamic -DGPTL_CRT_EXECUTABLE
}

# crt_object KIND [FLAG...]: the stand-in crtbegin_KIND.o (tests/bionic/crt.c).
crt_object() {
  local kind=$1
  shift
  clang-19 --target="$target" "${c_sysroot_flags[@]}" "${android_cflags[@]}" -Wall -Wextra -Werror \
    -DGPTL_ANDROID_API="$min_api" "$@" -c tests/bionic/crt.c -o "$out/stubs/crtbegin_$kind.o"
}

# compile DIR FLAGS_ARRAY SOURCE...: one object per source in DIR, at most
# $jobs at once; dies after all have finished when any failed. Sets
# objects[] to their paths.
compile() {
  local dir=$1 s pids=() failed=() srcs_of=()
  local -n flags=$2
  shift 2
  objects=()
  for s; do
    objects+=("$dir/${s//\//_}.o")
    if [ ${#pids[@]} -ge "$jobs" ]; then
      wait "${pids[0]}" || failed+=("${srcs_of[${pids[0]}]}")
      pids=("${pids[@]:1}")
    fi
    "${cxx[@]}" "${flags[@]}" -c "$s" -o "$dir/${s//\//_}.o" &
    pids+=($!)
    srcs_of[$!]=$s
  done
  for s in "${pids[@]}"; do wait "$s" || failed+=("${srcs_of[$s]}"); done
  [ ${#failed[@]} -eq 0 ] || die "clang could not compile ${failed[*]} against the platform (above)"
}

# undefined_of FILE: the undefined symbols of an object or a shared
# object's dynamic ones, without their versions.
undefined_of() {
  local dynamic=()
  [[ $1 == *.o ]] || dynamic=(-D)
  llvm-nm-19 "${dynamic[@]}" --undefined-only --format=just-symbols "$1" | sed 's/@.*//' | sort -u
}

# check_undefined WHAT NAMES_FILE LIB...: every name is one of the LIBs'
# lists; otherwise says, for each one that is not, which library has it
# from which level, or that none has it, and returns 1.
check_undefined() {
  local what=$1 names=$2 lib sym where bad=0
  shift 2
  while read -r sym; do
    [ -n "$sym" ] || continue
    bad=1
    where=$(for lib in libc libm libdl; do
      awk -v s="$sym" -v l="$lib" '$1 == s { printf "%s has it in %s from API %s (%s)\n", l, $2, $3, $5 }' \
        "$out/lists/$lib.map"
    done | paste -sd';')
    echo "$what: $sym is not provided at API $min_api by ${*}: ${where:-no platform map names it}" >&2
  done < <(comm -23 "$names" <(for lib; do awk '{ print $1 }' "$out/lists/$lib.txt"; done | sort -u))
  return "$bad"
}

# self_test: the same flags and checks refuse a call newer than the API
# level, with every layer on its own: the headers' availability check, the
# symbol check and the link against the stubs; and the alignment check
# refuses what the link gives without Android.bp's ldflags.
self_test() {
  local t=$out/selftest err
  printf '#include <unistd.h>\nint plant() { return close_range(3, ~0U, 0); }\n' >"$t/header.cpp"
  if "${cxx[@]}" "${lib_flags[@]}" -c "$t/header.cpp" -o "$t/header.o" 2>"$t/header.err"; then
    die "the headers let close_range through at API $min_api: their availability check is off"
  fi
  err=$(grep -m1 "error:.*close_range" "$t/header.err") ||
    die "the close_range plant failed for another reason: $(cat "$t/header.err")"
  echo "   headers: ${err#"$t/"}"

  printf 'extern "C" int close_range(unsigned, unsigned, int);\nint plant() { return close_range(3, ~0U, 0); }\n' \
    >"$t/symbol.cpp"
  "${cxx[@]}" "${lib_flags[@]}" -c "$t/symbol.cpp" -o "$t/symbol.o"
  undefined_of "$t/symbol.o" >"$t/symbol.undef"
  if check_undefined plant "$t/symbol.undef" libc libm libdl 2>"$t/symbol.err"; then
    die "the symbol check let close_range through at API $min_api"
  fi
  grep -q 'close_range .*from API 34' "$t/symbol.err" || die "the symbol check failed otherwise: $(cat "$t/symbol.err")"
  echo "   symbol check: $(cat "$t/symbol.err")"

  if "${cxx[@]}" "${link_flags[@]}" -shared "$t/symbol.o" -lc -o "$t/symbol.so" 2>"$t/link.err"; then
    die "the link against the API $min_api stubs let close_range through"
  fi
  err=$(grep -m1 'undefined symbol: close_range' "$t/link.err") || die "the plant's link failed otherwise: $(cat "$t/link.err")"
  echo "   link: $err"

  printf 'int plant() { return 0; }\n' >"$t/pages.cpp"
  "${cxx[@]}" "${lib_flags[@]}" -c "$t/pages.cpp" -o "$t/pages.o"
  "${cxx[@]}" "${link_flags[@]}" -shared "$t/pages.o" -o "$t/pages.so"
  if elf_check_load_alignment llvm-readelf-19 "$t/pages.so" >/dev/null 2>&1; then
    die "the alignment check passed a library linked without Android.bp's ldflags (4 KiB pages)"
  fi
  echo "   alignment: a library linked without Android.bp's ldflags (4 KiB pages) is refused"
}

build_library() {
  local d=$out/lib lib srcs libs=() ldflags vs
  mapfile -t srcs < <(bp_values Android.bp libgpt_listener srcs)
  [ ${#srcs[@]} -gt 0 ] || die "Android.bp: libgpt_listener has no srcs"
  compile "$d" lib_flags "${srcs[@]}"
  for lib in $(bp_values Android.bp libgpt_listener shared_libs) \
    $(bp_values Android.bp libgpt_listener target.android.shared_libs); do
    [ -f "$out/lists/$lib.txt" ] || die "Android.bp links $lib, for which this check has no symbol list"
    libs+=("$lib")
  done
  mapfile -t ldflags < <(bp_values Android.bp libgpt_listener target.android.ldflags)
  vs=$(bp_one version_script)
  "${cxx[@]}" "${link_flags[@]}" -shared -Wl,-soname,libgpt_listener.so "${ldflags[@]}" \
    -Wl,--version-script="$vs" "$out/stubs/crtbegin_so.o" "${objects[@]}" \
    -lc++ "${libs[@]/#lib/-l}" -lc -lm -ldl -o "$d/libgpt_listener.so" ||
    die "lld could not link libgpt_listener.so against the API $min_api stubs (above)"
  echo "   linked $d/libgpt_listener.so from ${#srcs[@]} sources with ${ldflags[*]}"

  undefined_of "$d/libgpt_listener.so" >"$d/undefined"
  check_undefined libgpt_listener.so "$d/undefined" libc libm libdl libc++ "${libs[@]}" ||
    die "libgpt_listener.so needs symbols the platform does not give it at API $min_api"
  echo "   undefined: $(wc -l <"$d/undefined") symbols, all from libc, libm, libdl, libc++, $(printf '%s, ' "${libs[@]}" | sed 's/, $//')"

  llvm-nm-19 -D --defined-only --format=just-symbols "$d/libgpt_listener.so" | sed 's/@.*//' | sort -u >"$d/exports"
  if ! diff <(vs_globals "$vs" | sort -u) "$d/exports" >"$d/exports.diff"; then
    die "the exports differ from $vs (< only in the script, > only exported): $(cat "$d/exports.diff")"
  fi
  echo "   exports: exactly the $(wc -l <"$d/exports") names of $vs"
  elf_check_load_alignment llvm-readelf-19 "$d/libgpt_listener.so" || die "libgpt_listener.so is not aligned for 16 KiB pages"
}

# The libc++ list stays what the objects need: a name neither the library
# nor the daemon binds to is stale.
check_libcxx_list() {
  local stale
  stale=$(comm -23 <(printf '%s\n' "${libcxx_symbols[@]}" | sort -u) \
    <(sort -u "$out/lib/undefined" "$out/daemon/undefined"))
  [ -z "$stale" ] || die "libcxx_symbols names what neither binary needs: $stale"
}

# The daemon, sources as tools/CMakeLists.txt lists them, linked as a PIE
# against the library just built, zlib's stub and the platform's.
build_daemon() {
  local d=$out/daemon srcs line ldflags
  line=$(sed -n 's/^add_executable(gpt_listenerd \(.*\))$/\1/p' tools/CMakeLists.txt)
  read -r -a srcs <<<"$line"
  [ ${#srcs[@]} -gt 0 ] || die "tools/CMakeLists.txt: no add_executable(gpt_listenerd ...) on one line"
  compile "$d" daemon_flags "${srcs[@]/#/tools/}"
  mapfile -t ldflags < <(bp_values Android.bp libgpt_listener target.android.ldflags)
  "${cxx[@]}" "${link_flags[@]}" -pie -Wl,-dynamic-linker,/system/bin/linker64 \
    "${ldflags[@]}" \
    "$out/stubs/crtbegin_dynamic.o" "${objects[@]}" "$out/lib/libgpt_listener.so" \
    -lz -lc++ -lc -lm -ldl -o "$d/gpt_listenerd" ||
    die "lld could not link gpt_listenerd against the API $min_api stubs (above)"
  echo "   linked $d/gpt_listenerd from ${#srcs[@]} sources"
  undefined_of "$d/gpt_listenerd" >"$d/undefined"
  check_undefined gpt_listenerd "$d/undefined" libc libm libdl libc++ libz libgpt_listener ||
    die "gpt_listenerd needs symbols the platform does not give it at API $min_api"
  echo "   undefined: $(wc -l <"$d/undefined") symbols, all from libc, libm, libdl, libc++, libz, libgpt_listener"
  elf_check_load_alignment llvm-readelf-19 "$d/gpt_listenerd" || die "gpt_listenerd is not aligned for 16 KiB pages"
}

main "$@"
