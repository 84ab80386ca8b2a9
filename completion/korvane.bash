# bash completion for korvane: the program itself answers what may come next, through its hidden
# request "korvane __completeNoDesc WORDS... CURRENT" (candidates, one a line, then ":DIRECTIVE").

_korvane() {
  local cur
  local -a words
  local cword
  if declare -F _get_comp_words_by_ref >/dev/null; then
    # Keeps "--flag=value" and "host:port" whole.
    _get_comp_words_by_ref -n =: cur words cword
  else
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${COMP_WORDS[COMP_CWORD]}
  fi
  local out
  out=$("${words[0]}" __completeNoDesc "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return 0
  local -a lines
  mapfile -t lines <<<"$out"
  local last=${lines[${#lines[@]}-1]}
  [[ $last == :* ]] || return 0
  local directive=${last#:}
  unset 'lines[${#lines[@]}-1]'
  [[ $directive =~ ^[0-9]+$ ]] || return 0

  (( directive & 1 )) && return 0  # the program could not complete
  (( directive & 2 )) && compopt -o nospace 2>/dev/null
  (( directive & 32 )) && compopt -o nosort 2>/dev/null
  COMPREPLY=()
  if (( directive & 8 )); then  # the candidates are file extensions
    local IFS='|'
    mapfile -t COMPREPLY < <(compgen -f -X "!*.@(${lines[*]})" -- "$cur")
    compopt -o filenames 2>/dev/null
    return 0
  fi
  if (( directive & 16 )); then  # folders only, within the one named if any
    if (( ${#lines[@]} )); then
      mapfile -t COMPREPLY < <(cd "${lines[0]}" 2>/dev/null && compgen -d -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    fi
    compopt -o filenames 2>/dev/null
    return 0
  fi
  local line
  for line in "${lines[@]}"; do
    [[ -n $line && $line == "$cur"* ]] && COMPREPLY+=("$line")
  done
  if (( ${#COMPREPLY[@]} == 0 )) && (( !(directive & 4) )); then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    compopt -o filenames 2>/dev/null
  fi
  if declare -F __ltrim_colon_completions >/dev/null; then __ltrim_colon_completions "$cur"; fi
  return 0
}

complete -F _korvane korvane
