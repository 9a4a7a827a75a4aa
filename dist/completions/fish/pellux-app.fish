# fish completion for pellux-app, the Pellux engine.

# Serial ports a display board or the virtual display may sit on.
function __pellux_serial_ports
    string match -r '^/dev/pts/\d+$' /dev/pts/*
    for port in /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/*
        echo $port
    end
end

complete -c pellux-app -f
complete -c pellux-app -l virtual-display -r -a '(__pellux_serial_ports)' -d 'Also feed the virtual display on this serial port'
complete -c pellux-app -l panel -x -a '127.0.0.1:8788 localhost:8788 [::1]:8788' -d 'Serve the control panel at this loopback address'
complete -c pellux-app -l no-panel -d 'Run without the control panel'
complete -c pellux-app -l panel-url -d "Print the panel's link with its access token"
complete -c pellux-app -l open -d 'Open the running panel in the browser'
complete -c pellux-app -l once -d 'Poll once and print the display document as one JSON line'
complete -c pellux-app -l status-stream -d 'Print the status-bar headline as JSON lines, one per change'
complete -c pellux-app -l export-stream -d "Print this machine's usage as JSON lines for another Pellux"
complete -c pellux-app -l install-hook -d "Put pellux statusline into Claude Code's settings"
complete -c pellux-app -l uninstall-hook -d 'Remove the hook and restore the earlier status line'
complete -c pellux-app -s h -l help -d 'Print the options'
