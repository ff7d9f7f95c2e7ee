# bash completion for kxftpc                                    -*- shell-script -*-
# Completes the commands, each command's options (wherever the options stand: before the
# command, after it, or both), the words --sort, --hint and --encoding take, and file names
# where a local file is expected. URLs are left to the user.

# The options that take a value: the word after one of them is its value, never the command.
_kxftpc_valued='--lib --password-file --netrc-file --connect-timeout --timeout --retries
    --sort --encoding --offset --length --output -o --hint --clock --cacert --pin --dir-cache'

_kxftpc()
{
    # A URL's ":" and an option's "=" split words for bash itself; bash-completion's helper
    # puts them back together when it is there.
    local cur prev words cword
    if declare -F _get_comp_words_by_ref >/dev/null; then
        _get_comp_words_by_ref -n =: cur prev words cword
    else
        words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
        cur=${words[cword]} prev=${words[cword-1]}
    fi
    local commands="ls cat get url session mount umount validate probe-listing demo info refusals help"
    local common="--lib --trace -t --version -V --help"
    local net="--fake --password-file --netrc-file --connect-timeout --timeout --retries
        --tls --cacert --pin --insecure"

    case $prev in
        --lib|--password-file|--netrc-file|-o|--output|--cacert)
            COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --sort) COMPREPLY=($(compgen -W "name size time none" -- "$cur")); return ;;
        --hint) COMPREPLY=($(compgen -W "unix dos eplf mlsd none" -- "$cur")); return ;;
        --encoding)
            COMPREPLY=($(compgen -W "auto utf-8 gbk latin-1 windows-1252 iso-8859-15
                iso-8859-2 windows-1250 windows-1251 koi8-r cp437 cp850 cp866" -- "$cur"))
            return ;;
        --offset|--length|--clock|--connect-timeout|--timeout|--retries|--pin|--dir-cache) return ;;
    esac

    # The command is the first word that is neither an option nor an option's value; the
    # words after it that are neither are its arguments. "--" ends the options.
    local i word command= nargs=0 ended=
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ -z $ended && $word == -- ]]; then
            ended=1
        elif [[ -z $ended && $word == -* ]]; then
            [[ " ${_kxftpc_valued//$'\n'/ } " == *" $word "* ]] && ((i++))
        elif [[ -z $command ]]; then
            command=$word
        else
            ((nargs++))
        fi
    done

    local options=$common
    case $command in
        ls) options+=" $net --recursive -R -r --all -a --human-readable -h --sort --encoding
                --json -j" ;;
        cat) options+=" $net --offset --length --output -o --continue -c" ;;
        get) options+=" $net --recursive -r -R --continue -c --encoding" ;;
        url) options+=" $net --json -j" ;;
        session) options+=" $net" ;;
        mount) options+=" $net --foreground -f --dir-cache" ;;
        validate) options+=" --fake --connect-timeout --timeout --retries" ;;
        probe-listing) options+=" --hint --clock --json -j" ;;
        help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
        '') options+=" $net" ;;
    esac
    if [[ -z $ended && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $command == validate || $command == probe-listing || $command == umount ]] ||
         [[ ($command == get || $command == mount) && $nargs -ge 1 ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _kxftpc kxftpc
