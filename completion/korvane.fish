# fish completion for korvane: the program itself answers what may come next, through its hidden
# request "korvane __complete WORDS... CURRENT" (lines "candidate<TAB>description", then ":DIRECTIVE").

function __korvane_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($words[1] __complete $words[2..-1] $current 2>/dev/null)
    or return
    string match -qr '^:[0-9]+$' -- $out[-1]
    or return
    set -l directive (string sub -s 2 -- $out[-1])
    set -e out[-1]

    # The program could not complete.
    test (math "bitand($directive, 1)") -ne 0; and return
    # The candidates are file extensions.
    if test (math "bitand($directive, 8)") -ne 0
        for extension in $out
            set -l name (string split -f1 \t -- $extension)
            __fish_complete_suffix $current .$name
        end
        return
    end
    # Folders only.
    if test (math "bitand($directive, 16)") -ne 0
        __fish_complete_directories $current
        return
    end
    set -l found 0
    for line in $out
        test -n "$line"; or continue
        echo $line
        set found 1
    end
    if test $found -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path $current
    end
end

complete -c korvane -f -a '(__korvane_complete)'
