# fish completion for welmo-cli
# Every command and option of welmo-cli is listed here; a test compares them with the program's help.

set -l commands probe transcode subtitles serve devices cast
set -l videos .mp4 .m4v .mkv .webm .avi .mov .ts .mpg .mpeg .wmv .flv
set -l subtitles .srt .vtt .ass .ssa .sub .smi .txt .mpl .sup .idx

complete -c welmo-cli -f
complete -c welmo-cli -n "not __fish_seen_subcommand_from $commands" -l help -d 'Print help'
complete -c welmo-cli -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version'
complete -c welmo-cli -n "not __fish_seen_subcommand_from $commands" -a probe -d 'Print metadata and the transcoder decision as JSON'
complete -c welmo-cli -n "not __fish_seen_subcommand_from $commands" -a transcode -d 'Write a copy that the receiver plays'
complete -c welmo-cli -n "not __fish_seen_subcommand_from $commands" -a subtitles -d 'Convert subtitles to WebVTT'
complete -c welmo-cli -n "not __fish_seen_subcommand_from $commands" -a serve -d 'Publish a movie over HTTP until Ctrl-C'
complete -c welmo-cli -n "not __fish_seen_subcommand_from $commands" -a devices -d 'Search the network for Cast devices'
complete -c welmo-cli -n "not __fish_seen_subcommand_from $commands" -a cast -d 'Stream a file to a Cast device'

# Videos by extension, for the commands that take one.
complete -c welmo-cli -n "__fish_seen_subcommand_from probe transcode subtitles serve cast" -k -a "(__fish_complete_suffix $videos)"

complete -c welmo-cli -n "__fish_seen_subcommand_from probe" -s h -l help -d 'Print help'
complete -c welmo-cli -n "__fish_seen_subcommand_from probe" -l audio -x -d 'Audio stream'
complete -c welmo-cli -n "__fish_seen_subcommand_from probe" -l audio-codec -x -a 'ac3 aac' -d 'Audio for the receiver'
complete -c welmo-cli -n "__fish_seen_subcommand_from probe" -l receiver-profile -x -a 'safe auto' -d 'What the receiver plays'
complete -c welmo-cli -n "__fish_seen_subcommand_from probe" -l receiver-plays -x -a 'hevc vp9 av1 4k hdr ac3' -d 'What the receiver plays besides the safe profile'
complete -c welmo-cli -n "__fish_seen_subcommand_from probe" -l subtitle-stream -x -d 'Picture subtitle stream'
complete -c welmo-cli -n "__fish_seen_subcommand_from probe" -l subtitles -r -k -a "(__fish_complete_suffix $subtitles)" -d 'Picture subtitle file'

complete -c welmo-cli -n "__fish_seen_subcommand_from transcode" -s h -l help -d 'Print help'
complete -c welmo-cli -n "__fish_seen_subcommand_from transcode" -s o -l output -r -F -d 'Copy to write'
complete -c welmo-cli -n "__fish_seen_subcommand_from transcode" -l audio -x -d 'Audio stream'
complete -c welmo-cli -n "__fish_seen_subcommand_from transcode" -l container -x -a 'mp4 mkv' -d 'Container format'
complete -c welmo-cli -n "__fish_seen_subcommand_from transcode" -l audio-codec -x -a 'ac3 aac' -d 'Audio for the receiver'
complete -c welmo-cli -n "__fish_seen_subcommand_from transcode" -l receiver-profile -x -a 'safe auto' -d 'What the receiver plays'
complete -c welmo-cli -n "__fish_seen_subcommand_from transcode" -l receiver-plays -x -a 'hevc vp9 av1 4k hdr ac3' -d 'What the receiver plays besides the safe profile'
complete -c welmo-cli -n "__fish_seen_subcommand_from transcode" -l subtitle-stream -x -d 'Picture subtitle stream'
complete -c welmo-cli -n "__fish_seen_subcommand_from transcode" -l subtitles -r -k -a "(__fish_complete_suffix $subtitles)" -d 'Picture subtitle file'

complete -c welmo-cli -n "__fish_seen_subcommand_from subtitles" -s h -l help -d 'Print help'
complete -c welmo-cli -n "__fish_seen_subcommand_from subtitles" -s o -l output -r -F -d 'WebVTT file to write'
complete -c welmo-cli -n "__fish_seen_subcommand_from subtitles" -l stream -x -d 'Subtitle stream of the video'
complete -c welmo-cli -n "__fish_seen_subcommand_from subtitles" -l file -r -k -a "(__fish_complete_suffix $subtitles)" -d 'Subtitle file'

complete -c welmo-cli -n "__fish_seen_subcommand_from serve" -s h -l help -d 'Print help'
complete -c welmo-cli -n "__fish_seen_subcommand_from serve" -l subtitles -r -k -a "(__fish_complete_suffix .vtt)" -d 'WebVTT file to serve'
complete -c welmo-cli -n "__fish_seen_subcommand_from serve" -l host -x -d 'IPv4 address to listen on'
complete -c welmo-cli -n "__fish_seen_subcommand_from serve" -l port -x -d 'Port to listen on'
complete -c welmo-cli -n "__fish_seen_subcommand_from serve" -l log -r -F -d 'Request log file'
complete -c welmo-cli -n "__fish_seen_subcommand_from serve" -l segmented -d 'Also publish as HLS'
complete -c welmo-cli -n "__fish_seen_subcommand_from serve" -l audio-codec -x -a 'ac3 aac' -d 'Audio of the segmented stream'
complete -c welmo-cli -n "__fish_seen_subcommand_from serve" -l segment-cache-mib -x -d 'Bound of the segments, MiB'

complete -c welmo-cli -n "__fish_seen_subcommand_from devices" -s h -l help -d 'Print help'

complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -s h -l help -d 'Print help'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l device -x -d 'Friendly name of the device'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l audio -x -d 'Audio stream'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l subtitle-stream -x -d 'Subtitle stream to show'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l subtitles -r -k -a "(__fish_complete_suffix $subtitles)" -d 'Subtitle file to show'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l subtitle-size -x -d 'Size in percent, 50 to 200'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l subtitle-color -x -a 'white yellow green cyan blue magenta red black' -d 'Text colour or #RRGGBB'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l subtitle-background -x -a 'none box translucent-box' -d 'Behind the text'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l subtitle-edge -x -a 'none outline drop-shadow' -d 'Edge of the text'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l subtitle-font -x -a 'sans-serif serif monospace' -d 'Font family'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l audio-codec -x -a 'ac3 aac' -d 'Audio for the receiver'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l receiver-profile -x -a 'safe auto' -d 'What the receiver plays'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l receiver-plays -x -a 'hevc vp9 av1 4k hdr ac3' -d 'What the receiver plays besides the safe profile'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l no-keys -d 'Take no keys'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l whole-file -d 'Process the whole file first'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l segment-cache-mib -x -d 'Bound of the segments, MiB'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l from-start -d 'Start from the beginning'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l start-at -x -d 'Start at a time'
complete -c welmo-cli -n "__fish_seen_subcommand_from cast" -l log -r -F -d 'Log file'
