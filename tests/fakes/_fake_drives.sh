# Sourced by the drive stand-ins (lsblk, mount, umount, mkfs, wipefs, mdadm): the machine's block devices kept
# as small text files in the folder named by $RIGD_FAKE_DRIVES, so that what one tool changes the next one
# sees. Fields are separated by "|"; see README.md for the files. Pure bash.

drives_require_state() {
    if [[ -z ${RIGD_FAKE_DRIVES:-} || ! -d $RIGD_FAKE_DRIVES ]]; then
        printf '%s stand-in: $RIGD_FAKE_DRIVES must name the folder that holds the drives'"'"' state\n' "${0##*/}" >&2
        exit 99
    fi
    DRIVES=$RIGD_FAKE_DRIVES
}

# drives_rows FILE: the lines of a state file (none when it does not exist).
drives_rows() {
    [[ -f $DRIVES/$1 ]] || return 0
    local line
    while IFS= read -r line || [[ -n $line ]]; do
        [[ -n $line ]] && printf '%s\n' "$line"
    done <"$DRIVES/$1"
}

# drives_field FILE KEY FIELD: field FIELD (1-based) of the first row whose first field is KEY.
drives_field() {
    local -a fields
    local line
    while IFS= read -r line; do
        IFS='|' read -r -a fields <<<"$line"
        if [[ ${fields[0]} == "$2" ]]; then
            printf '%s' "${fields[$3 - 1]:-}"
            return 0
        fi
    done < <(drives_rows "$1")
    return 1
}

# drives_remove FILE FIELD VALUE: drops the rows whose field FIELD is VALUE.
drives_remove() {
    local kept="" line
    local -a fields
    while IFS= read -r line; do
        IFS='|' read -r -a fields <<<"$line"
        [[ ${fields[$2 - 1]:-} == "$3" ]] || kept+="$line"$'\n'
    done < <(drives_rows "$1")
    printf '%s' "$kept" >"$DRIVES/$1"
}

drives_add() { printf '%s\n' "$2" >>"$DRIVES/$1"; }

# drives_name PATH: the kernel name a device path stands for: an array's path as mdadm made it, or the last
# part of the path (/dev/nvme0n1, <state>/dev/md127).
drives_name() {
    local name
    if name=$(drives_field arrays "$1" 2); then
        printf '%s' "$name"
    else
        printf '%s' "${1##*/}"
    fi
}

# drives_known NAME: whether NAME is a drive, a partition or an array.
drives_known() {
    drives_field drives "$1" 1 >/dev/null && return 0
    local parent child type
    while IFS='|' read -r parent child type; do
        [[ $child == "$1" ]] && return 0
    done < <(drives_rows children)
    return 1
}

# drives_children NAME: the partitions and arrays directly on NAME.
drives_children() {
    local parent child type
    while IFS='|' read -r parent child type; do
        [[ $parent == "$1" ]] && printf '%s\n' "$child"
    done < <(drives_rows children)
}

# drives_array_of NAME: the array NAME is a member of, if any.
drives_array_of() {
    local parent child type
    while IFS='|' read -r parent child type; do
        if [[ $parent == "$1" && $type == raid* ]]; then
            printf '%s' "$child"
            return 0
        fi
    done < <(drives_rows children)
    return 1
}

drives_mount_point() { drives_field mounts "$1" 2; }
