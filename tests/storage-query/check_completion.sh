#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# check_completion.sh COMPLETION PROGRAM...: the bash completion offers, for
# "PROGRAM --", every long option of PROGRAM --help and nothing else, and
# files for --plugin=, --list= and --check= where the program has them.
set -u
completion=$1
shift
# shellcheck source=/dev/null
source "$completion" || { echo "cannot source $completion"; exit 1; }
status=0
complete_words() { # PROGRAM WORD...: COMPREPLY for the last word
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _query_storage_tool "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}
compopt() { :; } # only valid inside a completion bash runs itself
# TARGET_EMULATOR (space-separated): the programs are cross-built; each is
# called through a wrapper of its own name that starts it under the
# emulator, since the completion runs the program the user typed.
wrappers=$(mktemp -d)
trap 'rm -rf "$wrappers"' EXIT
programs=()
for program in "$@"; do
    if [[ -n ${TARGET_EMULATOR:-} ]]; then
        printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$TARGET_EMULATOR" "$program" >"$wrappers/${program##*/}"
        chmod +x "$wrappers/${program##*/}"
        program=$wrappers/${program##*/}
    fi
    programs+=("$program")
done
for program in "${programs[@]}"; do
    name=${program##*/}
    # The long options as --help shows them, read here on their own.
    expected=$("$program" --help | grep -E '^  (-[a-z], )?--' | sed -E 's/^  (-[a-z], )?(--[a-z-]+)(=[^ ]+)?.*/\2/' | sort)
    complete_words "$program" --
    offered=$(printf '%s\n' "${COMPREPLY[@]}" | sed 's/=$//' | sort)
    if [[ -z $expected || $expected != "$offered" ]]; then
        printf '%s: --help lists\n%s\nbut completion offers\n%s\n' "$name" "$expected" "$offered"
        status=1
    fi
    dir=$(mktemp -d)
    touch "$dir/a.list"
    for option in --plugin --list --check; do
        grep -q -- "^$option\$" <<<"$expected" || continue
        complete_words "$program" "$option" = "$dir/a"
        if [[ ${COMPREPLY[*]-} != "$dir/a.list" ]]; then
            echo "$name $option=$dir/a completes to '${COMPREPLY[*]-}', not $dir/a.list"
            status=1
        fi
    done
    rm -rf "$dir"
    [[ $status -eq 0 ]] && echo "$name: completion offers the $(wc -l <<<"$expected") long options of --help"
done
exit $status
