#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The man page says what --help says: every command has its section, and
# every option of the program and of each command is on the page.
# usage: manpage_test.sh PROGRAM PAGE.1 [COMMAND...]
set -u
program=$1 page=$2
shift 2
[ -s "$page" ] || { echo "manpage: $page is missing or empty"; exit 1; }
text=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$page")
failures=0
options() { "$program" "$@" --help | sed '/^global options:/,$d' | grep -oE '^ +(-[a-zA-Z], )?--[a-z0-9-]+' |
  grep -oE -- '--[a-z0-9-]+'; }
for o in $(options); do
  echo "$text" | grep -q -- "$o" || { echo "manpage: $o is not on the page"; failures=$((failures + 1)); }
done
for c in "$@"; do
  echo "$text" | grep -qx "\.SS $c" || { echo "manpage: no section for $c"; failures=$((failures + 1)); }
  for o in $(options "$c"); do
    echo "$text" | grep -q -- "$o" || { echo "manpage: $c's $o is not on the page"; failures=$((failures + 1)); }
  done
done
[ $failures = 0 ] && echo "manpage: $(basename "$page") holds every command and option of --help"
exit $failures
