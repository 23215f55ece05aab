# bash completion for quorvendale-cli: its commands, their options, the values some options take,
# and files and folders everywhere else.

_quorvendale_cli() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion -n = || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  if ((cword == 1)); then
    mapfile -t COMPREPLY < <(compgen -W 'probe convert --help --version' -- "$cur")
    return
  fi

  local command=${words[1]} options values
  case $command in
    probe)
      options='--json --verbose --format --help --version'
      values='--format'
      ;;
    convert)
      options='--output --jobs --format --list-formats --set --input-set --field --input-field
        --hook-ranges --list-fields --log-level --no-autorotate --verify --quiet --verbose --skip-converted
        --json --progress --version --help'
      values='--output -o --jobs -j --format --set --input-set --field --input-field --hook-ranges
        --log-level --progress'
      ;;
    *) return ;;
  esac

  # "--format=mp4" as well as "--format mp4"; without bash-completion's helpers "=" is a word of
  # its own.
  local option= value=$cur prefix=
  if [[ $cur == --*=* ]]; then
    option=${cur%%=*}
    value=${cur#*=}
    prefix=$option=
  elif [[ $prev == = ]] && ((cword >= 3)); then
    option=${words[cword - 2]}
  elif [[ " ${values//$'\n'/ } " == *" $prev "* ]]; then
    option=$prev
  fi

  local offered=
  case $command:$option in
    convert:--format)
      # The program's own list, so that a new format needs no change here.
      offered=$("${words[0]}" convert --list-formats 2>/dev/null | cut -d' ' -f1)
      [[ -n $offered ]] || offered='avi mp4 mkv mp3'
      ;;
    convert:--log-level) offered='quiet error info debug all' ;;
    convert:--progress) offered='json text' ;;
    convert:--output | convert:-o)
      mapfile -t COMPREPLY < <(compgen -P "$prefix" -d -- "$value")
      compopt -o filenames 2>/dev/null
      return
      ;;
    *:) ;;
    *) return ;;  # a value the user types: nothing to offer
  esac
  if [[ -n $option ]]; then
    mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$offered" -- "$value")
    return
  fi

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  compopt -o filenames 2>/dev/null
}

complete -F _quorvendale_cli quorvendale-cli
