# fish completion for pellux, the Pellux command line.

complete -c pellux -f
complete -c pellux -n __fish_use_subcommand -a statusline -d 'Record the session and print the status line'
complete -c pellux -n __fish_use_subcommand -a doctor -d 'Check the whole set-up without changing anything'
complete -c pellux -n __fish_use_subcommand -a demo -d 'Print a display document from invented data'
complete -c pellux -n __fish_use_subcommand -a version -d 'Print the version'
complete -c pellux -n __fish_use_subcommand -l version -d 'Print the version'
complete -c pellux -n '__fish_seen_subcommand_from statusline' -l chain -x -a '(__fish_complete_command)' -d 'Run your own status line with the same input'
