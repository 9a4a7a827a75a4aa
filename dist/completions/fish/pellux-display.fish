# fish completion for pellux-display, the virtual Pellux display board.

complete -c pellux-display -f
complete -c pellux-display -l serial -d "Open a pseudo-terminal as the board's serial port"
complete -c pellux-display -l http -x -a '127.0.0.1:8789 127.0.0.1:0' -d 'Take sealed updates over HTTP at this address'
complete -c pellux-display -l key -x -d 'The base32 pairing key to start with'
complete -c pellux-display -l key-file -r -F -d 'Read the pairing key from this file, or - for standard input'
complete -c pellux-display -l web -x -a '127.0.0.1:8787 127.0.0.1:0' -d "Serve the board's page at this address"
complete -c pellux-display -l state -r -F -d 'Also write the state to this file'
complete -c pellux-display -s h -l help -d 'Print the options'
