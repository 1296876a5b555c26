# Bash completion for quox-objcopy.
#
# Completes option names, the file after --add-section=NAME=, the section flags after
# --set-section-flags=NAME= (the piece after the last comma), and file names elsewhere.
# Options and flags come from the program's own --help listing.

_quox_objcopy() {
  local tool=${COMP_WORDS[0]}
  # The whole word up to the cursor; see bramo-offload-bundler's completion for why the
  # candidates are cut down to the text after the last word-break character at the end.
  local line=${COMP_LINE:0:COMP_POINT}
  local cur=${line##*[[:space:]]}
  local -a candidates=()
  local file

  case $cur in
    --add-section=*=*)
      local head=${cur%"${cur##*=}"}
      while IFS= read -r file; do
        [[ -d $file ]] && file=$file/
        candidates+=("$head$file")
      done < <(compgen -f -- "${cur##*=}")
      ;;
    --set-section-flags=*=*)
      local value=${cur##*=}
      local head=${cur%"$value"}${value%"${value##*,}"}
      local flag
      # The flag names are listed after the entry's first line, separated by commas.
      for flag in $("$tool" --help 2>/dev/null | awk '
          /^  -/ { in_flags = ($1 ~ /^--set-section-flags=/); next }
          in_flags { gsub(/,/, " "); for (i = 1; i <= NF; i++) if ($i ~ /^[a-z]+$/) print $i }'); do
        [[ $flag == "${value##*,}"* ]] && candidates+=("$head$flag")
      done
      ;;
    -*=*) ;;
    -*)
      local name
      for name in $("$tool" --help 2>/dev/null | sed -n 's/^  \(-[^ =]*\)\(=\{0,1\}\).*/\1\2/p'); do
        if [[ $name == "$cur"* ]]; then
          [[ $name == *= ]] && candidates+=("$name") || candidates+=("$name ")
        fi
      done
      ;;
    *)
      while IFS= read -r file; do
        [[ -d $file ]] && candidates+=("$file/") || candidates+=("$file ")
      done < <(compgen -f -- "${cur#@}")
      [[ $cur == @* ]] && candidates=("${candidates[@]/#/@}")
      ;;
  esac

  local cut=${cur%"${cur##*[$COMP_WORDBREAKS]}"}
  COMPREPLY=()
  local candidate
  for candidate in "${candidates[@]}"; do
    COMPREPLY+=("${candidate#"$cut"}")
  done
  compopt -o nospace 2>/dev/null
  return 0
}

complete -F _quox_objcopy quox-objcopy
