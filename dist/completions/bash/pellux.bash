# bash completion for pellux, the Pellux command line.

_pellux() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W 'statusline doctor demo version --version' -- "$cur"))
        return 0
    fi
    case ${COMP_WORDS[1]} in
    statusline)
        if [[ $prev == --chain ]]; then
            # The chained status line is a shell command of your own.
            COMPREPLY=($(compgen -c -- "$cur"))
            return 0
        fi
        local word
        for word in "${COMP_WORDS[@]:2:COMP_CWORD-2}"; do
            [[ $word == --chain ]] && return 0
        done
        COMPREPLY=($(compgen -W '--chain' -- "$cur"))
        ;;
    esac
    return 0
}

complete -F _pellux pellux
