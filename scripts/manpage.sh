#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# A man page made from a program's own --help, so the two never disagree.
#
#   scripts/manpage.sh PROGRAM OUT.1 VERSION "one-line summary" [COMMAND...]
#
# help2man turns PROGRAM --help into the page; each COMMAND given adds a
# section with PROGRAM COMMAND --help. An optional file beside this script,
# docs/man/NAME.extra (NAME: the program's file name), adds sections of its own
# in help2man's include format ([SECTION] lines, then roff text). Any new
# program (a gateway, say) needs one line in cmake/docs.cmake.
set -eu
[ $# -ge 4 ] || { echo "usage: $0 PROGRAM OUT.1 VERSION SUMMARY [COMMAND...]" >&2; exit 2; }
program=$1 out=$2 version=$3 summary=$4
shift 4
name=$(basename "$program")
here=$(cd "$(dirname "$0")" && pwd)
include=$(mktemp)
trap 'rm -f "$include"' EXIT

# Help text as roff: kept as printed (no filling), with backslashes and
# lines that roff would take for requests escaped.
verbatim() {
  echo ".nf"
  sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
  echo ".fi"
}

if [ $# -gt 0 ]; then
  echo "[COMMANDS]" >"$include"
  for command in "$@"; do
    echo ".SS $command" >>"$include"
    # The global options are the page's own OPTIONS; each command keeps its own.
    "$program" "$command" --help | sed '/^global options:/,$d' | verbatim >>"$include"
  done
fi
[ ! -f "$here/../docs/man/$name.extra" ] || cat "$here/../docs/man/$name.extra" >>"$include"

help2man --no-info --no-discard-stderr --version-string="$version" --name="$summary" \
  --include="$include" --output="$out" "$program"
