# Stand-in for conda's shell functions (what `source <conda root>/etc/profile.d/conda.sh` defines), for the subcommands
# the machine-learning projects use. No conda exists here: environments are Python virtual environments in
# $RIGD_FAKE_CONDA_ENVS (default ~/.conda/envs), and "base" is the environment $RIGD_FAKE_CONDA_BASE (a venv holding
# JupyterLab and ipykernel). A created environment sees base's packages through a path file and gets base's
# jupyter* commands, as if conda had installed them into it. Every call is recorded in $RIGD_FAKE_LOG.
source "${BASH_SOURCE[0]%/*}/../../../_fake_log.sh"

_fake_conda_log() {
    [[ -n ${RIGD_FAKE_LOG:-} ]] || return 0
    local line='["conda"' arg
    for arg in "$@"; do line+=", $(fake_json_string "$arg")"; done
    printf '%s]\n' "$line" >>"$RIGD_FAKE_LOG"
}

_fake_conda_envs_dir() { printf '%s' "${RIGD_FAKE_CONDA_ENVS:-$HOME/.conda/envs}"; }

_fake_conda_prefix() {
    if [[ $1 == base ]]; then printf '%s' "${RIGD_FAKE_CONDA_BASE:?RIGD_FAKE_CONDA_BASE is not set}"; else
        printf '%s/%s' "$(_fake_conda_envs_dir)" "$1"; fi
}

_fake_conda_create() {
    local name="" prefix base site base_site script
    while (($#)); do
        case "$1" in
            -n | --name) name=$2; shift 2 ;;
            *) shift ;;  # python=..., -y, channels: nothing to choose here
        esac
    done
    [[ -n $name ]] || { echo "conda stand-in: create needs --name" >&2; return 2; }
    prefix=$(_fake_conda_prefix "$name")
    base=$(_fake_conda_prefix base)
    [[ ! -e $prefix ]] || { echo "CondaValueError: prefix already exists: $prefix" >&2; return 1; }
    "$base/bin/python" -m venv --without-pip "$prefix" || return 1
    site=$("$prefix/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
    base_site=$("$base/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
    printf '%s\n' "$base_site" > "$site/_fake_conda_base.pth"
    for script in "$base"/bin/jupyter*; do
        { printf '#!%s/bin/python\n' "$prefix"; tail -n +2 "$script"; } > "$prefix/bin/${script##*/}"
        chmod 755 "$prefix/bin/${script##*/}"
    done
    echo "# To activate this environment, use: conda activate $name"
}

_fake_conda_env_names() {
    local dir
    for dir in "$(_fake_conda_envs_dir)"/*/; do
        [[ -x ${dir}bin/python ]] && basename "$dir"
    done
}

conda() {
    _fake_conda_log "$@"
    case "$1" in
        activate)
            local name=${2:-base} prefix
            prefix=$(_fake_conda_prefix "$name")
            if [[ ! -x $prefix/bin/python ]]; then
                echo "EnvironmentNameNotFound: Could not find conda environment: $name" >&2
                return 1
            fi
            export CONDA_DEFAULT_ENV=$name CONDA_PREFIX=$prefix PATH="$prefix/bin:$PATH"
            ;;
        create) shift; _fake_conda_create "$@" ;;
        env)
            case "$2" in
                list)
                    echo "# conda environments:"
                    echo "#"
                    printf '%-24s %s\n' base "$(_fake_conda_prefix base)"
                    local name
                    for name in $(_fake_conda_env_names); do printf '%-24s %s\n' "$name" "$(_fake_conda_prefix "$name")"; done
                    ;;
                remove)
                    local name=""
                    [[ $3 == --name || $3 == -n ]] && name=$4
                    if [[ -z $name || ! -d $(_fake_conda_prefix "$name") || $name == base ]]; then
                        echo "EnvironmentLocationNotFound: Not a conda environment: $(_fake_conda_prefix "$name")" >&2
                        return 1
                    fi
                    rm -rf -- "$(_fake_conda_prefix "$name")"
                    echo "Remove all packages in environment $(_fake_conda_prefix "$name"):"
                    ;;
                *) echo "conda stand-in: unsupported: conda $*" >&2; return 2 ;;
            esac
            ;;
        info)
            [[ $2 == --json ]] || { echo "conda stand-in: unsupported: conda $*" >&2; return 2; }
            local envs="\"$(_fake_conda_prefix base)\"" name
            for name in $(_fake_conda_env_names); do envs+=", \"$(_fake_conda_prefix "$name")\""; done
            printf '{"conda_prefix": "%s", "envs": [%s], "envs_dirs": ["%s"]}\n' \
                "$(_fake_conda_prefix base)" "$envs" "$(_fake_conda_envs_dir)"
            ;;
        *) echo "conda stand-in: unsupported: conda $*" >&2; return 2 ;;
    esac
}

# Real conda leaves a `conda` program on PATH for the scripts it runs (an example's install.sh); the stand-in hands
# its functions to child shells instead.
export -f conda _fake_conda_log _fake_conda_envs_dir _fake_conda_prefix _fake_conda_create _fake_conda_env_names \
    fake_json_string
