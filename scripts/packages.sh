# shellcheck shell=bash
# Sourced by the build and test scripts: installs the Debian packages that
# are missing (names may carry an architecture, e.g. zlib1g-dev:arm64, which
# adds that foreign architecture first). Needs root only when something is
# missing; exits with a message otherwise. Sourced through scripts/lib.sh by
# the entry scripts, directly by tools/quickstart.sh. It reads no variable
# of its caller's and sets none.
ensure_packages() {
  local missing=() archs=() p a
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    if [[ $p == *:* ]]; then
      a=${p##*:}
      dpkg --print-foreign-architectures | grep -qx "$a" || archs+=("$a")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}; run as root or install them" >&2
    exit 1
  fi
  for a in $(printf '%s\n' "${archs[@]}" | sort -u); do dpkg --add-architecture "$a"; done
  echo "== installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}
