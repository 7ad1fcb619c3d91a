#!/usr/bin/env bash
# The segmented stream made on demand beside the whole-file flow, on the same inputs, in one run:
#   time from the decision to the first servable segment (4K HEVC -> 1080p H.264 + ac3, and a remux),
#   for 1 min and 30 min inputs; a seek to 80 % of the 30 min inputs and nine more seeks after it
#   (mean and maximum), also on every core for the 4K input; the conversion speed of the 4K
#   job pinned to 4 cores; peak memory (30 min against 1 min, and the 4K job against the ffmpeg CLI
#   on the same 4 cores); the whole-file flow's time to first play (its whole conversion), for the
#   1 min 4K input beside the ffmpeg CLI's conversion with the same x264 settings; the 4K
#   input's restarts by where the segment starts (on an input key frame, a third and two thirds
#   after one) and its ten seeks, each beside the ffmpeg CLI restarted at the same segment (accurate
#   seek, the same x264 settings, fMP4 HLS) on the same cores, as media servers restart it.
# Usage: bench/segmented/run.sh [BUILD_DIR]   (CORES=0-3 the cores to pin to, ALL_CORES=LIST the
#        cores of the unpinned seeks, all by default; INPUTS=DIR makes the
#        inputs there once and reuses them; KEEP=1 keeps the work folder; WHOLE30=1 also converts
#        the 30 min inputs whole instead of scaling the 1 min time)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${WELMO_BUILD_DIR:-$here/../../build/default}}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build folder ${1:-}" >&2; exit 2; }
cli=$build/src/welmo/welmo-cli
probe=$build/bench/segmented_probe
[[ -x $cli && -x $probe ]] || { echo "no welmo-cli or segmented_probe in $build (build them, or pass the build folder)" >&2; exit 2; }
cores=${CORES:-0-3}
# shellcheck source=../inputs.sh
source "$here/../inputs.sh"
# 30 min inputs: the 1 min one thirty times over, joined without re-encoding.
long() {  # NAME SHORT
  if [[ ! -s $inputs/$1 ]]; then
    for ((i = 0; i < 30; i++)); do echo "file '$inputs/$2'"; done >"$work/list.txt"
    ff -f concat -safe 0 -i "$work/list.txt" -c copy "$inputs/$1"
  fi
  [[ $inputs == "$work" ]] || ln -sf "$inputs/$1" "$work/$1"
}
make hevc4k_1.mkv -f lavfi -i "$(picture 3840x2160 60)" -f lavfi -i "$(tone 60)" \
  -c:v libx265 -preset ultrafast -x265-params log-level=error -c:a aac
make remux_1.mkv -f lavfi -i "$(picture 1920x1080 60)" -f lavfi -i "$(tone 60)" \
  -c:v libx264 -preset veryfast -crf 20 -g 50 -c:a ac3
long hevc4k_30.mkv hevc4k_1.mkv
long remux_30.mkv remux_1.mkv

# measured CMD...: the command's "name value" lines, then "peak_kib N" and "wall_seconds N"
measured() {
  /usr/bin/time -f "peak_kib %M
wall_seconds %e" -o "$work/time.out" "$@" 2>"$work/last.err" </dev/null ||
    { echo "failed: $*" >&2; cat "$work/last.err" >&2; exit 1; }
  cat "$work/time.out"
}
value() { awk -v k="$1" '$1 == k { print $2 }'; }
# Each input is read once before it is timed, so that the disk's speed and what else the page
# cache held do not count (the 30 min remux alone is 14 GB).
warm() { cat "$1" >/dev/null; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# On the 30 min inputs, after the seek to 80 %, seeks to nine other places one after the other: where
# a seek lands between the input's key frames decides how much a restart decodes before its segment.
seeks=0.8,0.3,0.62,0.15,0.9,0.45,0.7,0.05,0.55,0.25
echo "Timing (load average: $(cut -d' ' -f1-3 /proc/loadavg), pinned to cores $cores) ..." >&2
declare -A r
for input in hevc4k_1 hevc4k_30 remux_1 remux_30; do
  # The same work on both lengths, so that their peaks compare.
  warm "$input.mkv"
  rm -rf seg; out=$(measured taskset -c "$cores" "$probe" "$input.mkv" seg seek 0.8)
  r[$input.first]=$(value first_segment_seconds <<<"$out")
  r[$input.seek]=$(value seek_seconds <<<"$out")
  r[$input.peak]=$(value peak_kib <<<"$out")
  if [[ $input == *_30 ]]; then
    rm -rf seg; out=$(measured taskset -c "$cores" "$probe" "$input.mkv" seg seek "$seeks")
    r[$input.mean]=$(value seek_mean_seconds <<<"$out")
    r[$input.max]=$(value seek_max_seconds <<<"$out")
  fi
done
# The ffmpeg CLI restarted at one segment of the 4K input: INPUT_START DURATION -> wall seconds.
cli_restart() {
  rm -rf cli-hls; mkdir cli-hls
  measured taskset -c "$cores" ffmpeg -nostdin -v error -y -ss "$1" -i hevc4k_30.mkv -t "$2" -map 0:v:0 -map 0:a:0 \
    -vf scale=1920:1080 -c:v libx264 -preset veryfast -crf 23 -bf 0 -profile:v high -level:v 4.1 -c:a ac3 -ar 48000 \
    -f hls -hls_segment_type fmp4 -hls_time 4 -hls_playlist_type event cli-hls/out.m3u8 | value wall_seconds
}
# Restarts of the 4K input by where the segment starts between its key frames (every 10 s).
warm hevc4k_30.mkv
rm -rf seg; where=$(measured taskset -c "$cores" "$probe" hevc4k_30.mkv seg where 0.8,0.6,0.4)
declare -A place
for kind in key third two_thirds; do
  place[$kind.we]=$(value "restart_${kind}_seconds" <<<"$where")
  place[$kind.segment]=$(value "restart_${kind}_segment" <<<"$where")
  place[$kind.cli]=$(cli_restart "$(value "restart_${kind}_input_start" <<<"$where")" \
    "$(value "restart_${kind}_duration" <<<"$where")")
done
# The ten seeks again, each one's segment restarted by the CLI.
rm -rf seg; tenseeks=$(measured taskset -c "$cores" "$probe" hevc4k_30.mkv seg seek "$seeks")
cli_sum=0 cli_max=0
for ((i = 0; i < 10; i++)); do
  t=$(cli_restart "$(value "seek_${i}_input_start" <<<"$tenseeks")" "$(value "seek_${i}_duration" <<<"$tenseeks")")
  cli_sum=$(awk -v a="$cli_sum" -v b="$t" 'BEGIN { print a + b }')
  cli_max=$(awk -v a="$cli_max" -v b="$t" 'BEGIN { print (b > a) ? b : a }')
done
cli_mean=$(awk -v a="$cli_sum" 'BEGIN { printf "%.3f", a / 10 }')
ten_mean=$(value seek_mean_seconds <<<"$tenseeks")
ten_max=$(value seek_max_seconds <<<"$tenseeks")

# The same seeks of the 4K input on every core (ALL_CORES=LIST for fewer).
all_cores=${ALL_CORES:-0-$(($(nproc) - 1))}
warm hevc4k_30.mkv
rm -rf seg; out=$(measured taskset -c "$all_cores" "$probe" hevc4k_30.mkv seg seek "$seeks")
all_seek=$(value seek_seconds <<<"$out")
all_mean=$(value seek_mean_seconds <<<"$out")
all_max=$(value seek_max_seconds <<<"$out")
warm hevc4k_30.mkv
rm -rf seg; out=$(measured taskset -c "$cores" "$probe" hevc4k_30.mkv seg speed 0.8 15)
speed=$(value speed_realtime <<<"$out")
speed_peak=$(value peak_kib <<<"$out")

# The whole-file flow: the receiver plays once the whole copy is made.
whole() { warm "$1"; rm -f w.mp4; measured taskset -c "$cores" "$cli" transcode "$1" -o w.mp4 | value wall_seconds; }
r[hevc4k_1.whole]=$(whole hevc4k_1.mkv)
# The ffmpeg CLI's whole-file conversion of the same input with welmo's x264 settings, just after.
rm -f f.mp4
cli_whole=$(measured taskset -c "$cores" ffmpeg -nostdin -v error -y -i hevc4k_1.mkv -map 0:v:0 -map 0:a:0 \
  -vf scale=1920:1080 -c:v libx264 -preset veryfast -crf 23 -bf 0 -profile:v high -level:v 4.1 -c:a ac3 -ar 48000 \
  -movflags +faststart f.mp4 | value wall_seconds)
r[remux_1.whole]=$(whole remux_1.mkv)
if [[ ${WHOLE30:-0} == 1 ]]; then
  r[hevc4k_30.whole]=$(whole hevc4k_30.mkv)
  r[remux_30.whole]=$(whole remux_30.mkv)
else
  r[hevc4k_30.whole]="~$(awk -v a="${r[hevc4k_1.whole]}" 'BEGIN { printf "%.0f", a * 30 }')"
  r[remux_30.whole]="~$(awk -v a="${r[remux_1.whole]}" 'BEGIN { printf "%.1f", a * 30 }')"
fi
# The ffmpeg CLI's peak for the same 4K job on the same cores.
rm -f f.mp4
ffpeak=$(measured taskset -c "$cores" ffmpeg -nostdin -v error -y -t 60 -i hevc4k_30.mkv -map 0:v:0 -map 0:a:0 \
  -vf scale=1920:1080 -c:v libx264 -preset veryfast -crf 23 -bf 0 -c:a ac3 -ar 48000 f.mp4 | value peak_kib)

printf '\n%-24s %10s %9s %10s %9s %10s %12s   %s\n' "input (pinned to $cores)" "first seg" "seek 80%" \
  "seeks mean" "seeks max" "peak KiB" "whole-file" "goal"
for input in hevc4k_1 hevc4k_30 remux_1 remux_30; do
  goal="first <= 0.5 s"; [[ $input == hevc4k* ]] && goal="first <= 1.5 s"
  [[ $input == *_30 ]] && goal="$goal, seek <= 2 s"
  printf '%-24s %10s %9s %10s %9s %10s %12s   %s\n' "$input" "${r[$input.first]}" "${r[$input.seek]}" \
    "${r[$input.mean]:--}" "${r[$input.max]:--}" "${r[$input.peak]}" "${r[$input.whole]}" "$goal"
done
printf '%-24s %10s %9s %10s %9s\n' "hevc4k_30, cores $all_cores" "" "$all_seek" "$all_mean" "$all_max"
printf '\n%-50s %10s   %s\n' "4K -> 1080p conversion speed (x real time)" "$speed" ">= 1.5"
printf '%-50s %10s   %s\n' "peak memory 30 min / 1 min, 4K job" "$(ratio "${r[hevc4k_30.peak]}" "${r[hevc4k_1.peak]}")" "<= 1.10"
printf '%-50s %10s   %s\n' "peak memory 30 min / 1 min, remux" "$(ratio "${r[remux_30.peak]}" "${r[remux_1.peak]}")" "<= 1.10"
printf '%-50s %10s   %s\n' "peak KiB of the 4K job working ahead: welmo" "$speed_peak" ""
printf '%-50s %10s   %s\n' "  the ffmpeg CLI, same job, same cores" "$ffpeak" "welmo <= ffmpeg"
printf '%-50s %10s   %s\n' "whole-file 4K (1 min) against the ffmpeg CLI" \
  "$(ratio "${r[hevc4k_1.whole]}" "$cli_whole")" "<= 0.9 (ffmpeg ${cli_whole} s)"
echo "(whole-file: the time to first play of the designed flow, its whole conversion; ~ scaled from 1 min)"

printf '\n%-44s %8s %9s %10s %7s   %s\n' "hevc4k_30 restart, pinned to $cores" "segment" "welmo" "ffmpeg CLI" "ratio" "goal"
declare -A label=([key]="on an input key frame" [third]="a third after one" [two_thirds]="two thirds after one")
for kind in key third two_thirds; do
  goal=""
  [[ $kind == key ]] && goal="<= 0.5, and <= 0.8 of the next row's welmo"
  printf '%-44s %8s %9s %10s %7s   %s\n' "segment starting ${label[$kind]}" \
    "${place[$kind.segment]}" "${place[$kind.we]}" "${place[$kind.cli]}" \
    "$(ratio "${place[$kind.we]}" "${place[$kind.cli]}")" "$goal"
done
printf '%-44s %8s %9s %10s %7s\n' "key frame against a third after one (welmo)" "" "" "" \
  "$(ratio "${place[key.we]}" "${place[third.we]}")"
printf '%-44s %8s %9s %10s %7s   %s\n' "ten seeks, mean" "" "$ten_mean" "$cli_mean" "$(ratio "$ten_mean" "$cli_mean")" "<= 0.7"
printf '%-44s %8s %9s %10s %7s\n' "ten seeks, max" "" "$ten_max" "$cli_max" "$(ratio "$ten_max" "$cli_max")"
