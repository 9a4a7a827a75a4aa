# bash completion for pellux-display, the virtual Pellux display board.

_pellux_display() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
    --http)
        # Port 0 picks a free one.
        COMPREPLY=($(compgen -W '127.0.0.1:8789 127.0.0.1:0' -- "$cur"))
        return 0
        ;;
    --web)
        COMPREPLY=($(compgen -W '127.0.0.1:8787 127.0.0.1:0' -- "$cur"))
        return 0
        ;;
    --key)
        # A base32 pairing key: nothing to guess.
        return 0
        ;;
    --key-file)
        # A file holding the key, or - for standard input.
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return 0
        ;;
    --state)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return 0
        ;;
    esac
    COMPREPLY=($(compgen -W '--serial --http --key --key-file --web --state --help' -- "$cur"))
    return 0
}

complete -F _pellux_display pellux-display
