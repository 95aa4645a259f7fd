# SPDX-License-Identifier: Apache-2.0
# bash completion for tarvik-host, tarvik-sim and tarvik-gateway (installed
# under each name).
# Commands and options come from the program's own --help as you type, so
# they match the program installed.

_tarvik_words() {  # $1: program, then its arguments for --help
  "$@" --help 2>/dev/null | grep -oE '^ +(-[a-zA-Z], )?--[a-z0-9-]+' | grep -oE -- '--[a-z0-9-]+'
}

_tarvik() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} prog=${COMP_WORDS[0]}
  case $prev in
    --config|--load|--dump|--driver|--output|--log|--password-file|--tls-ca|--tls-cert|--tls-key)
      COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --format) COMPREPLY=($(compgen -W "A B auto" -- "$cur")); return ;;
    --log-format) COMPREPLY=($(compgen -W "csv jsonl" -- "$cur")); return ;;
    --rotate) COMPREPLY=($(compgen -W "daily hourly" -- "$cur")); return ;;
    --mqtt-version) COMPREPLY=($(compgen -W "3.1.1 5" -- "$cur")); return ;;
  esac
  # The command, when one is given before the word being completed.
  local commands command="" w
  commands=$("$prog" --help 2>/dev/null | sed -n 's/^  \([a-z][a-z]*\)\( .*\)\{0,1\}$/\1/p')
  for w in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case " $(echo $commands) " in *" $w "*) command=$w; break ;; esac
  done
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_tarvik_words "$prog" $command)" -- "$cur"))
  elif [ -z "$command" ] && [ -n "$commands" ]; then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
  fi
}
complete -F _tarvik tarvik-host tarvik-sim tarvik-gateway
