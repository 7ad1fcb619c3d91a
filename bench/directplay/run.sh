#!/usr/bin/env bash
# Direct play beside the converted road, on the same input, in one run: a 4K HDR10 HEVC MKV
# (60 s of testsrc2, 10-bit, BT.2020/PQ with mastering display and light level metadata) cast by
# welmo-cli to the fake receiver imitating a model that plays HEVC Main10 HDR (the table's
# "Chromecast Ultra" row), once as the profile chooses it (remuxed, video copied) and once with
# --receiver-profile safe (converted and tone-mapped to 1080p SDR H.264). Each run plays the
# whole minute on the receiver. Printed: the time from the cast command to the receiver's PLAYING
# (goal < 2 s for direct play), and the CPU time of each whole run pinned to the same cores, with
# their ratio (goal < 5 %).
# Usage: bench/directplay/run.sh [BUILD_DIR]   (CORES=0-3 the cores of welmo-cli; RECEIVER_CORES
#        the fake receiver's, the others by default; INPUTS=DIR makes the input there once and
#        reuses it; KEEP=1 keeps the work folder)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${WELMO_BUILD_DIR:-$here/../../build/default}}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build folder ${1:-}" >&2; exit 2; }
cli=$build/src/welmo/welmo-cli
fake=$build/bench/directplay_receiver
[[ -x $cli && -x $fake ]] || { echo "no welmo-cli or directplay_receiver in $build (build them, or pass the build folder)" >&2; exit 2; }
cores=${CORES:-0-3}
receiver_cores=${RECEIVER_CORES:-}
seconds=60
# shellcheck source=../inputs.sh
source "$here/../inputs.sh"

hdr10="hdr10=1:hdr10-opt=1:repeat-headers=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc"
hdr10+=":master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400"
make hdr10_4k_60.mkv -f lavfi -i "$(picture 3840x2160 $seconds),format=yuv420p10le" -f lavfi -i "$(tone $seconds)" \
  -c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -x265-params "log-level=error:$hdr10" \
  -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -c:a aac
input=hdr10_4k_60.mkv
cat "$input" >/dev/null  # read once before it is timed

# cast NAME [OPTIONS...]: one whole cast to a fresh fake receiver; sets latency and cpu, keeps the
# command's output in NAME.out
cast() {
  local name=$1; shift
  local pin=()
  [[ -n $receiver_cores ]] && pin=(taskset -c "$receiver_cores")
  rm -f "$work/$name.fifo"; mkfifo "$work/$name.fifo"
  "${pin[@]}" "$fake" "Bench TV" "Chromecast Ultra" "$seconds" >"$work/$name.fifo" 2>"$work/$name.receiver.err" &
  local fake_pid=$!
  exec 3<"$work/$name.fifo"
  local line target=""
  read -r -t 30 line <&3 && target=${line#discovery }
  [[ -n $target ]] || { echo "the fake receiver did not start" >&2; cat "$work/$name.receiver.err" >&2; exit 1; }
  cat <&3 >"$work/$name.receiver" &
  local start; start=$(date +%s.%N)
  # The cast command's own home, so that no earlier run's learned settings count.
  mkdir -p "$work/home-$name"
  HOME=$work/home-$name /usr/bin/time -f "%e %U %S" -o "$work/$name.time" taskset -c "$cores" "$cli" cast "$input" \
    --device "Bench TV" --no-keys --serve-host 127.0.0.1 --discovery-target "$target" --discovery-timeout 5 \
    "$@" >"$work/$name.out" 2>&1 </dev/null || { echo "failed: cast $*" >&2; tail -n 20 "$work/$name.out" >&2; exit 1; }
  wait "$fake_pid" || true
  exec 3<&-
  local played; played=$(awk '$1 == "playing" { print $2; exit }' "$work/$name.receiver")
  [[ -n $played ]] || { echo "the receiver never played ($name)" >&2; tail -n 20 "$work/$name.out" >&2; exit 1; }
  latency=$(awk -v a="$start" -v b="$played" 'BEGIN { printf "%.2f", b - a }')
  read -r wall user sys <"$work/$name.time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  cast_wall=$wall
}

echo "Casting on cores $cores (load average: $(cut -d' ' -f1-3 /proc/loadavg)) ..." >&2
cast direct
direct_latency=$latency direct_cpu=$cpu direct_wall=$cast_wall
cast safe --receiver-profile safe
safe_latency=$latency safe_cpu=$cpu safe_wall=$cast_wall

profile() { sed -n 's/^Receiver profile: //p' "$work/$1.out" | head -n 1; }
tags=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,pix_fmt,color_transfer \
  -of csv=p=0 "$input")
printf '\n%s\n' "4K HDR10 HEVC MKV ($tags), ${seconds} s played on the fake '$(profile direct | sed 's/.*row //')' receiver"
printf '%-44s %12s %10s %10s   %s\n' "" "to PLAYING s" "cpu s" "wall s" "receiver profile"
printf '%-44s %12s %10s %10s   %s\n' "direct play (profile auto)" "$direct_latency" "$direct_cpu" "$direct_wall" "$(profile direct)"
printf '%-44s %12s %10s %10s   %s\n' "converted (--receiver-profile safe)" "$safe_latency" "$safe_cpu" "$safe_wall" "$(profile safe)"
printf '\n%-44s %s   %s\n' "direct play to PLAYING" "${direct_latency} s" "goal < 2 s"
printf '%-44s %s   %s\n' "cpu time, direct / converted" \
  "$(awk -v a="$direct_cpu" -v b="$safe_cpu" 'BEGIN { printf "%.1f %%", 100 * a / b }')" "goal < 5 %"
