# bash completion of kyt: commands, then the options of the command given
# and the choices of an option's value (read from its own --help, so that
# they never go stale), then file names.
_kyt() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local kyt=${COMP_WORDS[0]}
  if ((COMP_CWORD == 1)); then
    local commands
    commands=$("$kyt" --help 2>/dev/null | awk '/^Subcommands:/ { on = 1; next } on && NF { print $1 }')
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return
  fi
  if [[ $cur == -* ]]; then
    local options
    options=$("$kyt" "${COMP_WORDS[1]}" --help 2>/dev/null | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi
  # After an option that takes a value: its choices when the help lists
  # them ("--colormap TEXT:{gray,viridis,magma}"), file names for a file,
  # nothing for a number or a text. A flag takes no value ("--force   Replace").
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $prev == -* ]]; then
    local line type
    line=$("$kyt" "${COMP_WORDS[1]}" --help 2>/dev/null | grep -E -- "^ +(-[a-zA-Z],)?$prev( |,|$)" | head -n 1)
    type=$(sed -nE 's/^ +[^ ]+ ([^ ]+).*/\1/p' <<< "$line")
    if [[ $type == *"{"*"}"* ]]; then
      local choices=${type#*\{}
      choices=${choices%%\}*}
      mapfile -t COMPREPLY < <(compgen -W "${choices//,/ }" -- "$cur")
      return
    fi
    if [[ -n $type && $type != *FILE* && $type != *PATH* && $type != OUT* && $type != IN* ]]; then
      COMPREPLY=()
      return
    fi
  fi
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -o filenames -F _kyt kyt
