#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# bash completion against the built programs: commands, a command's own
# options, global options on either side, and values of a few options.
# usage: completion_test.sh COMPLETION_SCRIPT BUILD_DIR
set -u
source "$1"
PATH="$2:$PATH"
failures=0
# $1: the words typed (the last one being completed), then words that must
# be offered; a word after "!" must not be.
check() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tarvik
  shift
  local want=1 w
  for w in "$@"; do
    if [ "$w" = "!" ]; then want=0; continue; fi
    if printf '%s\n' "${COMPREPLY[@]}" | grep -qx -- "$w"; then
      [ $want = 1 ] || { echo "completion: '$w' offered but should not be"; failures=$((failures + 1)); }
    else
      [ $want = 0 ] || { echo "completion: '$w' not offered; got: ${COMPREPLY[*]}"; failures=$((failures + 1)); }
    fi
  done
}
check "tarvik-host " watch read write trace log scan bridge
check "tarvik-host --port 5010 r" read ! watch
check "tarvik-host log --" --output --wide --rotate --keep --port --config ! --json
check "tarvik-host --config a.json read --" --json --station --duration ! --wide
check "tarvik-host scan --st" --stations ! --station
check "tarvik-host log --rotate " daily hourly
check "tarvik-host read --format " A B
check "tarvik-sim --sta" --station --stations
check "tarvik-sim " !  read
[ $failures = 0 ] && echo "completion: all cases offered what they should"
exit $failures
