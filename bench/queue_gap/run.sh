#!/usr/bin/env bash
# The gap between one queue entry's FINISHED and the next entry's PLAYING in the window, against
# the fake receiver (which fetches what it loads), pinned to 4 cores: the next entry a file that
# plays as it is, and a 4K HEVC file that is converted while it plays (its first segments made
# while the entry before played). Goal: at most 2 s.
# Usage: bench/queue_gap/run.sh [BUILD_DIR]   (CORES=0-3 the cores; PLAYS=30 the seconds the first
#        entry plays before it ends; ROUNDS=3; INPUTS=DIR makes the inputs there once; KEEP=1)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${WELMO_BUILD_DIR:-$here/../../build/default}}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build folder ${1:-}" >&2; exit 2; }
bench=$build/bench/queue_gap_bench
[[ -x $bench ]] || { echo "no queue_gap_bench in $build (build it, or pass the build folder)" >&2; exit 2; }
cores=${CORES:-0-3}
# shellcheck source=../inputs.sh
source "$here/../inputs.sh"
mkdir -p "$work/home" "$work/state"
make episode_1.mp4 -f lavfi -i "$(picture 1920x1080 60)" -f lavfi -i "$(tone 60)" \
  -c:v libx264 -preset veryfast -crf 23 -g 50 -c:a ac3 -movflags +faststart
make episode_2.mp4 -f lavfi -i "$(picture 1920x1080 60)" -f lavfi -i "$(tone 60)" \
  -c:v libx264 -preset veryfast -crf 23 -g 50 -c:a ac3 -movflags +faststart
make hevc4k.mkv -f lavfi -i "$(picture 3840x2160 60)" -f lavfi -i "$(tone 60)" \
  -c:v libx265 -preset ultrafast -x265-params log-level=error -c:a aac

echo "Timing (load average: $(cut -d' ' -f1-3 /proc/loadavg), pinned to cores $cores) ..." >&2
for next in episode_2.mp4 hevc4k.mkv; do
  out=$(HOME=$work/home XDG_STATE_HOME=$work/state TMPDIR=$work \
    taskset -c "$cores" "$bench" "$work/episode_1.mp4" "$work/$next" "${PLAYS:-30}" "${ROUNDS:-3}" 2>"$work/bench.err") ||
    { echo "failed on $next: $(grep '^round ' "$work/bench.err" | tail -1)" >&2; tail -20 "$work/bench.err" >&2; exit 1; }
  gaps=$(awk '$1 == "gap_ms" { printf "%s%s", sep, $2; sep = " " }' <<<"$out")
  max=$(awk '$1 == "gap_max_ms" { print $2 }' <<<"$out")
  load=$(awk '$1 == "next_load" { print $2, $3; exit }' <<<"$out")
  printf '%-16s gaps %s ms, longest %s ms (goal 2000; loaded %s; load average %s)\n' \
    "$next" "$gaps" "$max" "$load" "$(cut -d' ' -f1-3 /proc/loadavg)"
done
