# shellcheck shell=bash
# Sourced by every entry script in scripts/, from the repository's root, as
# the first thing it sources: the stage lines, the one-line failure and,
# through scripts/packages.sh, the Debian packages a script needs. stage and
# die are the one vocabulary all entry scripts share, so they keep their
# short names here and nowhere else; the tools in tools/ stand alone in the
# build folder and keep their own.
#
# The caller sets:
#   prog          the name its failure lines start with
#   stage_prefix  that of its stage lines (default: prog)
#   die_note      optional: a file die writes its reason to, alone on a
#                 line, for a caller that tells failures apart by reason
# This file sets:
#   stage_name    the stage running ("setup" before the first)
#   summary[]     "NAME Ns" of each stage that has ended
#   SECONDS       0 at stage_begin: the run's own time
. scripts/packages.sh

stage_begin() {
  SECONDS=0
  stage_name=setup
  stage_start=0
  summary=()
}

# Ends the running stage (its time goes to summary[]) and starts stage $1;
# prints "== PREFIX: $*".
stage() {
  [ "${stage_name:-setup}" = setup ] || summary+=("$stage_name $((SECONDS - stage_start))s")
  stage_name=$1
  stage_start=$SECONDS
  echo "== ${stage_prefix:-$prog}: $*"
}

die() {
  echo "$prog: stage ${stage_name:-setup}: $*" >&2
  [ -z "${die_note:-}" ] || printf '%s\n' "$*" >"$die_note"
  exit 1
}
