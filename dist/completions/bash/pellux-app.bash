# bash completion for pellux-app, the Pellux engine.

# Serial ports a display board or the virtual display may sit on.
_pellux_serial_ports() {
    local cur=$1 port
    local -a ports=()
    for port in /dev/pts/[0-9]* /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/*; do
        [[ -e $port ]] && ports+=("$port")
    done
    COMPREPLY=($(compgen -W "${ports[*]}" -- "$cur"))
    # Any other device or path can be typed out.
    if ((${#COMPREPLY[@]} == 0)); then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_pellux_app() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
    --virtual-display)
        _pellux_serial_ports "$cur"
        return 0
        ;;
    --panel)
        COMPREPLY=($(compgen -W '127.0.0.1:8788 localhost:8788 [::1]:8788' -- "$cur"))
        return 0
        ;;
    esac
    COMPREPLY=($(compgen -W '--virtual-display --panel --no-panel --panel-url --open --once
        --status-stream --export-stream --install-hook --uninstall-hook --help' -- "$cur"))
    return 0
}

complete -F _pellux_app pellux-app
