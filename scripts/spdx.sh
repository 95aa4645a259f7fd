#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# scripts/spdx.sh --check | --fix: the licence line at the top of every
# source file.
#
# Source files are the repository's files (tracked, or new and not ignored)
# that are code or build logic:
#   C and C++ (*.c *.cc *.cpp *.h *.hpp, and the header template *.h.in),
#   CMake (CMakeLists.txt *.cmake *.cmake.in), the pkg-config template
#   (*.pc.in), shell (*.sh), Python (*.py), Lua (*.lua), Makefiles, and any
#   other file that starts with "#!".
# Not counted: documentation (*.md), data without a comment syntax (JSON),
# fuzz corpora and saved fuzz inputs (fuzz/corpus/, fuzz/regressions/), the
# fuzz dictionary, suppression lists and LICENSE itself.
#
# The line must stand among a file's first three lines (after a "#!" line
# where there is one). --check lists the files without it and exits 1.
# --fix puts it in as the first line, or the second after "#!", and changes
# nothing else; a file that already names a licence, this one or another,
# is left as it is (another licence is reported, never replaced, and the
# run ends with status 1), so --fix can be run any number of times.
set -eu
cd "$(dirname "$0")/.."
id="SPDX-License-Identifier: Apache-2.0"

mode=${1:-}
case "$mode" in
  --check|--fix) ;;
  *) echo "usage: scripts/spdx.sh --check | --fix" >&2; exit 2 ;;
esac

# The comment that opens the line in a file, or nothing for a file that is
# not source.
comment_for() {
  case "$1" in
    fuzz/corpus/*|fuzz/regressions/*) return ;;
    *.c|*.cc|*.cpp|*.h|*.hpp|*.h.in) echo "//" ;;
    */CMakeLists.txt|CMakeLists.txt|*.cmake|*.cmake.in|*.pc.in) echo "#" ;;
    *.sh|*.py|Makefile|*/Makefile|*.mk) echo "#" ;;
    *.lua) echo "--" ;;
    *.md|*.json|*.txt|*.dict|*.supp|*.in|LICENSE) ;;
    *) if [ -f "$1" ] && head -c 2 "$1" | grep -q '^#!'; then echo "#"; fi ;;
  esac
}

files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard
  else
    find . -path ./.git -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||'
  fi
}

# Puts the line in, after a "#!" line where there is one; the file keeps its
# inode, mode and every other byte.
fix_file() {  # $1: file, $2: comment
  tmp=$(mktemp)
  if head -c 2 "$1" | grep -q '^#!'; then
    # A file that is only a "#!" line may lack its newline.
    { head -n 1 "$1"; [ "$(head -n 1 "$1" | wc -l)" -eq 1 ] || echo; echo "$2 $id"; tail -n +2 "$1"; } >"$tmp"
  else
    { echo "$2 $id"; cat "$1"; } >"$tmp"
  fi
  cat "$tmp" >"$1"
  rm -f "$tmp"
}

missing=0
other=0
list=$(mktemp)
trap 'rm -f "$list"' EXIT
files | LC_ALL=C sort -u >"$list"
while IFS= read -r f; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  c=$(comment_for "$f")
  [ -n "$c" ] || continue
  top=$(head -n 3 "$f")
  case "$top" in
    *"$id"*) continue ;;
    *SPDX-License-Identifier:*)
      echo "spdx: $f names another licence; left as it is" >&2
      other=$((other + 1)); continue ;;
  esac
  if [ "$mode" = --fix ]; then
    fix_file "$f" "$c"
    echo "spdx: added to $f"
  else
    echo "$f"
    missing=$((missing + 1))
  fi
done <"$list"

if [ "$mode" = --check ] && [ "$missing" -gt 0 ]; then
  echo "spdx: $missing source files without '$id' (scripts/spdx.sh --fix adds it)" >&2
  exit 1
fi
[ "$other" -eq 0 ] || exit 1
exit 0
