#!/usr/bin/env bash
# HDR10 tone-mapped to SDR beside the same job without tone mapping and beside the ffmpeg CLI's
# zscale + tonemap=hable chain, on the same cores, in one run:
#   4K HDR10 (PQ, BT.2020) HEVC -> 1080p BT.709 H.264 + ac3, 10 s; the job without tone mapping
#   is the same HEVC bitstream tagged BT.709 (so decoding, scaling and encoding are identical);
#   ffmpeg gets welmo's x264 settings, with the chain as it is usually written (tone mapping at
#   4K, then scaling) and with the scaling in its first zscale (tone mapping at 1080p, its best
#   case). Then SSIM and mean saturation (signalstats SATAVG) of welmo's output against ffmpeg's
#   1080p one, beside the SSIM of the two programs' outputs of the SDR-tagged stream (how close
#   two x264 encodes of this noisy picture come at best).
# Usage: bench/tonemap/run.sh [BUILD_DIR]   (RUNS=3 repetitions, best time kept; CORES=0-3 the
#        cores to pin to; INPUTS=DIR makes the inputs there once and reuses them; KEEP=1 keeps
#        the work folder)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${WELMO_BUILD_DIR:-$here/../../build/default}}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build folder ${1:-}" >&2; exit 2; }
cli=$build/src/welmo/welmo-cli
[[ -x $cli ]] || { echo "no welmo-cli at $cli (build it, or pass the build folder)" >&2; exit 2; }
runs=${RUNS:-3}
cores=${CORES:-0-3}
# shellcheck source=../inputs.sh
source "$here/../inputs.sh"
[[ $(ffmpeg -hide_banner -filters 2>/dev/null) == *" zscale "* ]] ||
  { echo "this ffmpeg has no zscale filter" >&2; exit 2; }

# SDR BT.709 light (white at 100 cd/m²) carried in PQ and BT.2020, as HDR10 masters hold SDR-range pictures.
to_pq="format=yuv444p,setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv,"
to_pq+="zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt2020:t=smpte2084:m=bt2020nc:r=tv:npl=100,format=yuv420p10le"
make hdr4k.mkv -f lavfi -i "$(picture 3840x2160 10),$to_pq" -f lavfi -i "$(tone 10)" \
  -c:v libx265 -preset ultrafast -x265-params log-level=error \
  -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -c:a aac
make sdr4k.mkv -i "$inputs/hdr4k.mkv" -c copy \
  -bsf:v hevc_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1 \
  -color_primaries bt709 -color_trc bt709 -colorspace bt709

timed() {  # cmd...: "wall-seconds cpu-seconds" of one run on the pinned cores
  /usr/bin/time -f "%e %U %S" -o "$work/time.out" taskset -c "$cores" "$@" >/dev/null 2>"$work/last.err" </dev/null ||
    { echo "failed: $*" >&2; cat "$work/last.err" >&2; exit 1; }
  tail -n 1 "$work/time.out" | awk '{ printf "%s %.2f\n", $1, $2 + $3 }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

chain="format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p"
tonemap4k="zscale=t=linear:npl=100,$chain,scale=1920:1080"
tonemap="zscale=w=1920:h=1080:f=bicubic:t=linear:npl=100,$chain"
x264=(-c:v libx264 -preset veryfast -crf 23 -bf 0 -profile:v high -level:v 4.1)

echo "Timing on cores $cores (load average: $(cut -d' ' -f1-3 /proc/loadavg)) ..." >&2
hw="" hc="" sw="" sc="" fw="" fc="" uw="" uc=""
for ((i = 0; i < runs; i++)); do
  rm -f w_hdr.mp4 w_sdr.mp4 f_hdr.mp4 f_usual.mp4
  read -r wall cpu < <(timed "$cli" transcode hdr4k.mkv -o w_hdr.mp4)
  hw=$(min "$hw" "$wall"); hc=$(min "$hc" "$cpu")
  read -r wall cpu < <(timed "$cli" transcode sdr4k.mkv -o w_sdr.mp4)
  sw=$(min "$sw" "$wall"); sc=$(min "$sc" "$cpu")
  read -r wall cpu < <(timed ffmpeg -nostdin -hide_banner -v error -y -i hdr4k.mkv -map 0:v:0 -map 0:a:0 \
    -vf "$tonemap" "${x264[@]}" -c:a ac3 -ar 48000 -movflags +faststart f_hdr.mp4)
  fw=$(min "$fw" "$wall"); fc=$(min "$fc" "$cpu")
  read -r wall cpu < <(timed ffmpeg -nostdin -hide_banner -v error -y -i hdr4k.mkv -map 0:v:0 -map 0:a:0 \
    -vf "$tonemap4k" "${x264[@]}" -c:a ac3 -ar 48000 -movflags +faststart f_usual.mp4)
  uw=$(min "$uw" "$wall"); uc=$(min "$uc" "$cpu")
done

echo "Measuring the pictures ..." >&2
ssim() {
  ffmpeg -nostdin -hide_banner -i "$1" -i "$2" -lavfi "[0:v][1:v]ssim" -f null - 2>&1 |
    sed -n 's/.*All:\([0-9.]*\).*/\1/p' | tail -n 1
}
ssim=$(ssim w_hdr.mp4 f_hdr.mp4)
ff -i sdr4k.mkv -map 0:v:0 -vf scale=1920:1080:flags=bicubic,format=yuv420p "${x264[@]}" f_sdr.mp4
ssim_sdr=$(ssim w_sdr.mp4 f_sdr.mp4)
sat() {
  ffmpeg -nostdin -v error -i "$1" -vf signalstats,metadata=print:key=lavfi.signalstats.SATAVG:file=- -f null - |
    awk -F= '/SATAVG/ { s += $2; n++ } END { printf "%.1f", s / n }'
}
sat_w=$(sat w_hdr.mp4)
sat_f=$(sat f_hdr.mp4)
tags=$(ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt,color_primaries,color_transfer,color_space \
  -of csv=p=0 w_hdr.mp4)

printf '\n%-52s %8s %8s\n' "4K HDR10 -> 1080p SDR h264 + ac3, 10 s (best of $runs)" "wall s" "cpu s"
printf '%-52s %8s %8s\n' "welmo, tone-mapped" $hw $hc
printf '%-52s %8s %8s\n' "welmo, same stream tagged SDR (no tone mapping)" $sw $sc
printf '%-52s %8s %8s\n' "ffmpeg zscale + tonemap=hable at 4K, then scale" $uw $uc
printf '%-52s %8s %8s\n' "ffmpeg the same, scaled in its first zscale" $fw $fc
printf '\n%-52s %8s %8s   %s\n' "ratio" "wall" "cpu" "goal (wall)"
printf '%-52s %8s %8s   %s\n' "tone-mapped / without tone mapping" "$(ratio $hw $sw)" "$(ratio $hc $sc)" "<= 1.15"
printf '%-52s %8s %8s   %s\n' "tone-mapped / ffmpeg (tone mapping at 4K)" "$(ratio $hw $uw)" "$(ratio $hc $uc)" "<= 0.50"
printf '%-52s %8s %8s   %s\n' "tone-mapped / ffmpeg (tone mapping at 1080p)" "$(ratio $hw $fw)" "$(ratio $hc $fc)" \
  "(its best case)"
printf '\n%-52s %s\n' "welmo's output" "$tags"
printf '%-52s %s   %s\n' "SSIM against ffmpeg's (1080p chain)" "$ssim" "(the tests hold the 0.95 goal on clean clips)"
printf '%-52s %s\n' "  SSIM of the two programs' SDR outputs" "$ssim_sdr"
printf '%-52s %s / %s = %s   %s\n' "mean saturation against ffmpeg's" "$sat_w" "$sat_f" "$(ratio "$sat_w" "$sat_f")" \
  "goal >= 0.80"
