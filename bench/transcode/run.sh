#!/usr/bin/env bash
# welmo-cli transcode beside the ffmpeg CLI doing the same job on the same inputs, in one run:
#   remux Matroska -> MP4; aac -> ac3 and ac3 -> aac (--audio-codec aac) with the video copied; 4K HEVC -> 1080p H.264 crf 23 + ac3;
#   wall-time ratios, SSIM of each video output against its source, welmo-cli's peak memory
#   for a 60 s input against a 10 s one, and drawing DVD subtitles into a 1080p transcode against
#   the same transcode without.
# Usage: bench/transcode/run.sh [BUILD_DIR]   (RUNS=3 repetitions of the quick jobs, best time kept;
#        VIDEO_RUNS=5 for the video job; KEEP=1 keeps the work folder; INPUTS=DIR makes the inputs
#        there once and reuses them)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${WELMO_BUILD_DIR:-$here/../../build/default}}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build folder ${1:-}" >&2; exit 2; }
cli=$build/src/welmo/welmo-cli
[[ -x $cli ]] || { echo "no welmo-cli at $cli (build it, or pass the build folder)" >&2; exit 2; }
runs=${RUNS:-3}
video_runs=${VIDEO_RUNS:-5}
# shellcheck source=../inputs.sh
source "$here/../inputs.sh"
for d in 10 60; do
  make "remux$d.mkv" -f lavfi -i "$(picture 1920x1080 $d)" -f lavfi -i "$(tone $d)" \
    -c:v libx264 -preset veryfast -crf 20 -c:a ac3
  make "hevc1080_$d.mkv" -f lavfi -i "$(picture 1920x1080 $d)" -f lavfi -i "$(tone $d)" \
    -c:v libx265 -preset ultrafast -x265-params log-level=error -c:a aac
done
make audio60.mp4 -f lavfi -i "$(picture 1920x1080 60)" -f lavfi -i "$(tone 60)" \
  -c:v libx264 -preset veryfast -crf 20 -c:a aac
make ac3_60.mp4 -f lavfi -i "$(picture 1920x1080 60)" -f lavfi -i "$(tone 60)" \
  -c:v libx264 -preset veryfast -crf 20 -c:a ac3 -ac 2
# DVD subtitles for 60 s (PAL pictures made by dvdauthor's spumux, on screen half the time), as
# a VobSub pair: 30 pictures of one second, one every two seconds.
if [[ ! -s $inputs/subs.idx ]]; then
  command -v spumux >/dev/null || { echo "spumux missing: scripts/install-deps.sh dvdauthor" >&2; exit 2; }
  ff -f lavfi -i "color=c=white:s=600x80,format=rgba,drawbox=x=150:y=20:w=300:h=40:c=red:t=fill,pad=720:576:60:460:color=black@0" \
    -frames:v 1 "$work/sub.png"
  ff -f lavfi -i "smptebars=s=720x576:r=25:d=60" -c:v mpeg2video -b:v 2M -f dvd "$work/pal.mpg"
  {
    echo "<subpictures><stream>"
    for ((s = 1; s < 60; s += 2)); do
      printf '<spu start="00:00:%02d.00" end="00:00:%02d.00" image="%s"/>\n' "$s" "$((s + 1))" "$work/sub.png"
    done
    echo "</stream></subpictures>"
  } > "$work/subs.xml"
  spumux -m dvd -P "$work/subs.xml" < "$work/pal.mpg" > "$inputs/subs.sub" 2>/dev/null
  {
    echo "# VobSub index file, v7"; echo "size: 720x576"; echo "id: en, index: 0"
    ffprobe -v error -select_streams s:0 -show_entries packet=pts_time,pos -of csv=p=0 "$inputs/subs.sub" |
      awk -F, -v first="$(ffprobe -v error -select_streams v:0 -show_entries stream=start_time -of csv=p=0 "$work/pal.mpg")" \
        '{ ms = int(($1 - first) * 1000 + 0.5); printf "timestamp: %02d:%02d:%02d:%03d, filepos: %09x\n", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, $2 }'
  } > "$inputs/subs.idx"
fi
[[ $inputs == "$work" ]] || ln -sf "$inputs/subs.idx" "$inputs/subs.sub" "$work/"
make hevc4k.mkv -f lavfi -i "$(picture 3840x2160 10)" -f lavfi -i "$(tone 10)" \
  -c:v libx265 -preset ultrafast -x265-params log-level=error -c:a aac

# timed cmd...: "wall-seconds cpu-seconds peak-KiB" of one run
timed() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.out" "$@" >/dev/null 2>"$work/last.err" </dev/null ||
    { echo "failed: $*" >&2; cat "$work/last.err" >&2; exit 1; }
  tail -n 1 "$work/time.out" | awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }'
}

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# job NAME INPUT RUNS FFMPEG-OUTPUT-OPTIONS...: welmo-cli (with the options in welmo_args) and
# ffmpeg alternately, RUNS times each; sets NAME_w / NAME_f to "best-wall best-cpu"
welmo_args=()
job() {
  local name=$1 input=$2 n=$3; shift 3
  local ww="" wc="" fw="" fc="" wall cpu rss
  for ((i = 0; i < n; i++)); do
    rm -f "w_$name.mp4"
    read -r wall cpu rss < <(timed "$cli" transcode "$input" "${welmo_args[@]}" -o "w_$name.mp4")
    ww=$(min "$ww" "$wall"); wc=$(min "$wc" "$cpu")
    read -r wall cpu rss < <(timed ffmpeg -nostdin -hide_banner -v error -y -i "$input" "$@" "f_$name.mp4")
    fw=$(min "$fw" "$wall"); fc=$(min "$fc" "$cpu")
  done
  printf -v "${name}_w" '%s %s' "$ww" "$wc"
  printf -v "${name}_f" '%s %s' "$fw" "$fc"
}

row() {  # label "welmo-wall welmo-cpu" "ffmpeg-wall ffmpeg-cpu" goal
  local w=($2) f=($3)
  printf '%-46s %7s %7s %7s   %7s %7s %7s   %s\n' "$1" "${w[0]}" "${f[0]}" "$(ratio "${w[0]}" "${f[0]}")" \
    "${w[1]}" "${f[1]}" "$(ratio "${w[1]}" "${f[1]}")" "$4"
}

ssim() {  # output source: SSIM of the output against the source brought to the output's size
  ffmpeg -nostdin -hide_banner -i "$1" -i "$2" \
    -lavfi "[1:v]scale=1920:1080:flags=bicubic[ref];[0:v][ref]ssim" -f null - 2>&1 |
    sed -n 's/.*All:\([0-9.]*\).*/\1/p' | tail -n 1
}

mp4out=(-movflags +faststart)
x264=(-c:v libx264 -crf 23 -pix_fmt yuv420p -profile:v high -level:v 4.1)

echo "Timing (load average: $(cut -d' ' -f1-3 /proc/loadavg)) ..." >&2
job remux remux60.mkv "$runs" -map 0:v:0 -map 0:a:0 -c copy "${mp4out[@]}"
job audio audio60.mp4 "$runs" -map 0:v:0 -map 0:a:0 -c:v copy -c:a ac3 -ar 48000 "${mp4out[@]}"
welmo_args=(--audio-codec aac)
# welmo's AAC: AAC-LC at 48 kHz, 192 kb/s for stereo.
job aac ac3_60.mp4 "$runs" -map 0:v:0 -map 0:a:0 -c:v copy -c:a aac -profile:a aac_low -b:a 192k -ar 48000 -ac 2 \
  "${mp4out[@]}"
welmo_args=()
job video hevc4k.mkv "$video_runs" -map 0:v:0 -map 0:a:0 -vf scale=1920:1080 "${x264[@]}" \
  -c:a ac3 -ar 48000 "${mp4out[@]}"
# For reference: the CLI with welmo's x264 settings, and decoding the source alone.
job same hevc4k.mkv "$video_runs" -map 0:v:0 -map 0:a:0 -vf scale=1920:1080 "${x264[@]}" -preset veryfast -bf 0 \
  -c:a ac3 -ar 48000 "${mp4out[@]}"
read -r dec_wall dec_cpu _ < <(timed ffmpeg -nostdin -v error -i hevc4k.mkv -map 0:v:0 -f null -)
# Burning in: welmo-cli against itself, alternately with and without the subtitles.
bw="" bc="" pw="" pc=""
for ((i = 0; i < video_runs; i++)); do
  rm -f burned.mp4 plain.mp4
  read -r wall cpu _ < <(timed "$cli" transcode hevc1080_60.mkv --subtitles subs.idx -o burned.mp4)
  bw=$(min "$bw" "$wall"); bc=$(min "$bc" "$cpu")
  read -r wall cpu _ < <(timed "$cli" transcode hevc1080_60.mkv -o plain.mp4)
  pw=$(min "$pw" "$wall"); pc=$(min "$pc" "$cpu")
done
preset=$(strings -n 8 w_video.mp4 | grep -o 'x264 - core.*' | head -n 1 |
  grep -oE '(^| )(crf|ref|me|subme|bframes|b_adapt|rc_lookahead|trellis)=[^ ]*' | tr -d '\n' || true)

echo "Measuring quality and memory ..." >&2
ssim_w=$(ssim w_video.mp4 hevc4k.mkv)
ssim_f=$(ssim f_video.mp4 hevc4k.mkv)
peak() { rm -f m.mp4; timed "$cli" transcode "$1" -o m.mp4 | cut -d' ' -f3; }
mem_remux10=$(peak remux10.mkv)
mem_remux60=$(peak remux60.mkv)
mem_full10=$(peak hevc1080_10.mkv)
mem_full60=$(peak hevc1080_60.mkv)

printf '\n%-46s %7s %7s %7s   %7s %7s %7s   %s\n' "job (best of runs)" "wall:we" "ffmpeg" "ratio" "cpu:we" "ffmpeg" "ratio" "goal (wall)"
row "remux mkv -> mp4 (60 s 1080p)" "$remux_w" "$remux_f" "<= 1.05"
row "aac -> ac3, video copied (60 s 1080p)" "$audio_w" "$audio_f" "<= 1.05"
row "ac3 -> aac stereo, video copied (60 s 1080p)" "$aac_w" "$aac_f" "<= 1.05"
row "4K hevc -> 1080p h264 crf 23 + ac3 (10 s)" "$video_w" "$video_f" "<= 0.50 (ffmpeg's default preset)"
row "  same, ffmpeg with welmo's x264 settings" "$same_w" "$same_f" "(reference)"
printf '%-46s %7s %23s %7s\n' "  decoding the 4K source alone (ffmpeg)" "$dec_wall" "" "$dec_cpu"
printf '\n%-46s %7s %7s %7s   %7s %7s %7s   %s\n' "burn-in (best of runs)" "wall:sub" "without" "ratio" "cpu:sub" "without" "ratio" "goal (wall)"
row "DVD subtitles into hevc -> h264 (60 s 1080p)" "$bw $bc" "$pw $pc" "<= 1.10"
printf '\n%-46s %10s %10s %8s  %s\n' "SSIM against the source" "welmo" "ffmpeg" "diff" "goal"
printf '%-46s %10s %10s %8s  %s\n' "4K hevc -> 1080p h264" "$ssim_w" "$ssim_f" \
  "$(awk -v a="$ssim_w" -v b="$ssim_f" 'BEGIN { printf "%.4f", b - a }')" "welmo at most 0.01 below"
printf '\n%-46s %10s %10s %8s  %s\n' "welmo-cli peak memory (KiB)" "10 s" "60 s" "ratio" "goal"
printf '%-46s %10s %10s %8s  %s\n' "remux mkv -> mp4 (1080p)" "$mem_remux10" "$mem_remux60" "$(ratio "$mem_remux60" "$mem_remux10")" "<= 1.10"
printf '%-46s %10s %10s %8s  %s\n' "hevc+aac -> h264+ac3 (1080p)" "$mem_full10" "$mem_full60" "$(ratio "$mem_full60" "$mem_full10")" "<= 1.10"
echo
echo "welmo's x264 settings: ${preset:-unknown}"
