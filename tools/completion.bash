# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# shellcheck shell=bash
# bash completion for storage-query and storage-service, installed under
# each one's name. The options are read from the program's own --help when
# completing, so that the two cannot drift apart: a long option for a word
# that begins with -, a file for an option whose value is a PATH or FILE.
_query_storage_tool()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local help line option=
    local -a options=() file_options=() value_options=()
    help=$("$1" --help 2>/dev/null) || return 0
    while IFS= read -r line; do
        # "--wait=MS" takes a value, "--json[=pretty]" may: offered as it is.
        [[ $line =~ ^\ \ (-[^-\ ],\ )?(--[a-z-]+)(\[?=([A-Za-z:]+)\]?)?(\ |$) ]] || continue
        if [[ -n ${BASH_REMATCH[4]} && ${BASH_REMATCH[3]} != \[* ]]; then
            options+=("${BASH_REMATCH[2]}=")
            value_options+=("${BASH_REMATCH[2]}")
            [[ ${BASH_REMATCH[4]} == PATH || ${BASH_REMATCH[4]} == FILE ]] &&
                file_options+=("${BASH_REMATCH[2]}")
        else
            options+=("${BASH_REMATCH[2]}")
        fi
    done <<<"$help"

    # "--list=FI" reaches us as "--list" "=" "FI", "--list FI" as two words.
    if [[ $cur == = ]]; then
        option=$prev
        cur=
    elif [[ $prev == = && COMP_CWORD -ge 2 ]]; then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ " ${value_options[*]} " == *" $prev "* ]]; then
        option=$prev
    fi
    if [[ -n $option ]]; then
        COMPREPLY=()
        if [[ " ${file_options[*]} " == *" $option "* ]]; then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        return 0
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${options[*]}" -- "$cur")
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    fi
    return 0
}
complete -F _query_storage_tool storage-query storage-service
