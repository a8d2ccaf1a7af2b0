# Sourced by the stand-ins: appends the stand-in's argv ($0 and its arguments) as one JSON array on one line
# to the file named by $RIGD_FAKE_LOG, when that variable is set. Pure bash (no PATH lookups), so a test may
# run a stand-in with a PATH that holds nothing else.

fake_json_string() {
    local s=$1 escaped="" c i code
    s=${s//\\/\\\\}
    s=${s//\"/\\\"}
    s=${s//$'\n'/\\n}
    s=${s//$'\r'/\\r}
    s=${s//$'\t'/\\t}
    if [[ $s == *[[:cntrl:]]* ]]; then
        for ((i = 0; i < ${#s}; i++)); do
            c=${s:i:1}
            if [[ $c == [[:cntrl:]] ]]; then
                printf -v code '%d' "'$c"
                printf -v c '\\u%04x' "$code"
            fi
            escaped+=$c
        done
        s=$escaped
    fi
    printf '"%s"' "$s"
}

fake_log_argv() {
    [[ -n ${RIGD_FAKE_LOG:-} ]] || return 0
    local line="[" arg first=1
    for arg in "$0" "$@"; do
        ((first)) || line+=", "
        first=0
        line+=$(fake_json_string "$arg")
    done
    line+="]"
    printf '%s\n' "$line" >>"$RIGD_FAKE_LOG"
}

# fake_argv_is ARGS... -- EXPECTED...: whether the arguments are exactly the expected ones.
fake_argv_is() {
    local -a given=() expected=()
    while (($#)) && [[ $1 != -- ]]; do given+=("$1"); shift; done
    shift
    expected=("$@")
    ((${#given[@]} == ${#expected[@]})) || return 1
    local i
    for ((i = 0; i < ${#given[@]}; i++)); do
        [[ ${given[i]} == "${expected[i]}" ]] || return 1
    done
}

# Unknown scenario names fail loudly, so a typo in a test does not pass as "no GPU".
fake_unknown_scenario() {
    printf '%s stand-in: unknown scenario "%s" in %s\n' "${0##*/}" "$2" "$1" >&2
    exit 99
}
