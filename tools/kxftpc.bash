# bash completion for kxftpc                                    -*- shell-script -*-
# Completes the commands, each command's options, the words --sort and --hint take, and file
# names where a file is expected. URLs are left to the user.

_kxftpc()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="ls cat url session mount umount validate probe-listing demo info refusals help"
    local common="--lib --trace -t --version -V --help"
    local net="--fake --password-file --netrc-file --connect-timeout --timeout --retries"

    case $prev in
        --lib|--password-file|--netrc-file|-o|--output)
            COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --sort) COMPREPLY=($(compgen -W "name size time none" -- "$cur")); return ;;
        --hint) COMPREPLY=($(compgen -W "unix dos eplf mlsd none" -- "$cur")); return ;;
        --offset|--length|--clock|--connect-timeout|--timeout|--retries|--dir-cache) return ;;
    esac

    # The command is the first word that is neither an option nor an option's value.
    local i command=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --lib|--password-file|--netrc-file|-o|--output|--sort|--hint|--offset|--length|\
            --clock|--connect-timeout|--timeout|--retries|--dir-cache) ((i++)) ;;
            -*) ;;
            *) command=${COMP_WORDS[i]}; break ;;
        esac
    done

    local options=$common
    case $command in
        ls) options+=" $net --all -a --human-readable -h --sort --json -j" ;;
        cat) options+=" $net --offset --length --output -o" ;;
        url) options+=" $net --json -j" ;;
        session) options+=" $net" ;;
        mount) options+=" $net --foreground -f --dir-cache" ;;
        validate) options+=" --fake --connect-timeout --timeout --retries" ;;
        probe-listing) options+=" --hint --clock --json -j" ;;
        help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $command == validate || $command == probe-listing || $command == umount ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    elif [[ $command == mount && $COMP_CWORD -gt 2 ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _kxftpc kxftpc
