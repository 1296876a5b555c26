# Bash completion for bramo-offload-bundler.
#
# Completes option names, the values of -type, -match and -list-format, file names in
# -inputs and -outputs (the piece after the last comma, so "-inputs=a.bc,b<TAB>" completes
# "b") and in -input, -output and -objcopy (the whole value), offload kinds in
# -targets, and, once -type and the input are on the line, the bundle IDs that input holds.
# Option names and the values of options come from the tool's own -help listing, so an option
# that the tool gains is completed without a change here.

# The program's options, one per line, each with "=" when it takes a value.
_bramo_offload_bundler_options() {
  "$1" -help 2>/dev/null | sed -n 's/^  \(-[^ =]*\)\(=\{0,1\}\).*/\1\2/p'
}

# The values that the -help listing gives under an option, one per line: the lines of its
# entry that name a value and describe it after a dash ("  bc  - quox-bc" under -type,
# "  exact     - ..." under -match).
_bramo_offload_bundler_values() {
  "$1" -help 2>/dev/null | awk -v option="$2=" '
    /^  -/ { in_option = (index($1, option) == 1); next }
    in_option && $2 == "-" && $1 ~ /^[a-z][a-z0-9-]*$/ { print $1 }'
}

_bramo_offload_bundler() {
  local tool=${COMP_WORDS[0]}
  # The word as typed up to the cursor. Bash splits words at the characters of
  # COMP_WORDBREAKS ("=" and ":" among them) and replaces only the text after the last of
  # them, so the candidates are made for the whole word and cut down to that part at the end.
  local line=${COMP_LINE:0:COMP_POINT}
  local cur=${line##*[[:space:]]}
  local before=${line%"$cur"}
  before=${before%"${before##*[![:space:]]}"}
  local prev=${before##*[[:space:]]}

  local option= value=
  if [[ $cur == -*=* ]]; then
    option=${cur%%=*}
    value=${cur#*=}
  elif [[ $prev == -* && $prev != *=* && $cur != -* ]]; then
    # "-inputs a.bc": the value in the next argument.
    option=$prev
    value=$cur
  fi
  option=${option#-}
  option=-${option#-}

  local -a candidates=()
  local head=${cur%"$value"} piece=$value listed=
  case $option in
    -inputs | -outputs | -input | -output | -objcopy | -targets)
      # A comma-separated list: complete its last piece. -input, -output and -objcopy take
      # one whole name, commas included.
      if [[ $option != -input && $option != -output && $option != -objcopy ]]; then
        head=$head${value%"${value##*,}"}
        piece=${value##*,}
      fi
      if [[ $option == -targets ]]; then
        local kind
        for kind in host- openmp- hip- hipv4- host-x86_64-unknown-linux-gnu; do
          [[ $kind == "$piece"* ]] && candidates+=("$head$kind")
        done
        # The bundle IDs of the input named on the line, for unbundling.
        local word type= input=
        local -a words
        read -ra words <<<"$before"
        for word in "${words[@]}"; do
          case $word in
            -type=* | --type=*) type=${word#*=} ;;
            -inputs=* | --inputs=* | -input=* | --input=*) input=${word#*=} ;;
          esac
        done
        if [[ -n $type && -f $input ]]; then
          while IFS= read -r listed; do
            [[ -n $listed && $listed == "$piece"* ]] && candidates+=("$head$listed")
          done < <("$tool" -type="$type" -list -inputs="$input" 2>/dev/null)
        fi
      else
        local file
        while IFS= read -r file; do
          [[ -d $file ]] && file=$file/
          candidates+=("$head$file")
        done < <(compgen -f -- "$piece")
      fi
      ;;
    *)
      # An option whose help entry lists its values (-type, -match); anything else is not
      # completed.
      local known
      known=$(_bramo_offload_bundler_values "$tool" "$option")
      if [[ -n $known ]]; then
        for listed in $known; do
          [[ $listed == "$value"* ]] && candidates+=("$head$listed ")
        done
      else
        option=
      fi
      ;;
  esac

  if [[ -z $option ]]; then
    if [[ $cur == -* ]]; then
      local name
      for name in $(_bramo_offload_bundler_options "$tool"); do
        if [[ $name == "$cur"* ]]; then
          [[ $name == *= ]] && candidates+=("$name") || candidates+=("$name ")
        fi
      done
    elif [[ $cur == @* ]]; then
      # A response file.
      local file
      while IFS= read -r file; do
        [[ -d $file ]] && file=$file/
        candidates+=("@$file")
      done < <(compgen -f -- "${cur#@}")
    fi
  fi

  # Cut every candidate down to the part after the last word-break character of the word,
  # and let the trailing space (present only on finished words) decide whether bash adds one.
  local cut=${cur%"${cur##*[$COMP_WORDBREAKS]}"}
  COMPREPLY=()
  local candidate
  local -A seen=()
  for candidate in "${candidates[@]}"; do
    [[ -n ${seen[$candidate]-} ]] && continue
    seen[$candidate]=1
    COMPREPLY+=("${candidate#"$cut"}")
  done
  compopt -o nospace 2>/dev/null
  return 0
}

complete -F _bramo_offload_bundler bramo-offload-bundler
