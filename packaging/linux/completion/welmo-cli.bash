# bash completion for welmo-cli
# Every command and option of welmo-cli is listed here; a test compares them with the program's help.

_welmo_cli() {
    local cur prev words cword
    _init_completion || return

    local videos='@(mp4|m4v|mkv|webm|avi|mov|ts|mpg|mpeg|wmv|flv)'
    local subtitles='@(srt|vtt|ass|ssa|sub|smi|txt|mpl|sup|idx)'
    local commands="probe transcode subtitles serve devices cast"

    local command="" i
    for ((i = 1; i < cword; i++)); do
        case "${words[i]}" in
            probe|transcode|subtitles|serve|devices|cast) command="${words[i]}"; break ;;
        esac
    done

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi

    case "$prev" in
        --audio-codec) COMPREPLY=($(compgen -W "ac3 aac" -- "$cur")); return ;;
        --receiver-profile) COMPREPLY=($(compgen -W "safe auto" -- "$cur")); return ;;
        --receiver-plays) COMPREPLY=($(compgen -W "hevc vp9 av1 4k hdr ac3" -- "$cur")); return ;;
        --subtitle-background) COMPREPLY=($(compgen -W "none box translucent-box" -- "$cur")); return ;;
        --subtitle-edge) COMPREPLY=($(compgen -W "none outline drop-shadow" -- "$cur")); return ;;
        --subtitle-font) COMPREPLY=($(compgen -W "sans-serif serif monospace" -- "$cur")); return ;;
        --subtitle-color) COMPREPLY=($(compgen -W "white yellow green cyan blue magenta red black" -- "$cur")); return ;;
        --subtitles|--file) _filedir "$subtitles"; return ;;
        -o|--output|--log) _filedir; return ;;
        --audio|--subtitle-stream|--stream|--subtitle-size|--start-at|--segment-cache-mib|--port|--host|--container|--device) return ;;
    esac

    local opts
    case "$command" in
        probe) opts="-h --help --audio --audio-codec --receiver-profile --receiver-plays --subtitle-stream --subtitles" ;;
        transcode) opts="-h --help -o --output --audio --container --audio-codec --receiver-profile --receiver-plays --subtitle-stream --subtitles" ;;
        subtitles) opts="-h --help -o --output --stream --file" ;;
        serve) opts="-h --help --subtitles --host --port --log --segmented --audio-codec --segment-cache-mib" ;;
        devices) opts="-h --help" ;;
        cast) opts="-h --help --device --audio --subtitle-stream --subtitles --subtitle-size --subtitle-color --subtitle-background --subtitle-edge --subtitle-font --audio-codec --receiver-profile --receiver-plays --no-keys --whole-file --segment-cache-mib --from-start --start-at --log" ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    elif [[ $command != devices ]]; then
        _filedir "$videos"
    fi
}
complete -F _welmo_cli welmo-cli
