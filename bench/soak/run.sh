#!/usr/bin/env bash
# The soak run of the segmented stream: each film (bench/soak/inputs.sh makes them) served by
# `welmo-cli serve --segmented` pinned to CORES and played through by soak.py, faster than real
# time, with 20 seeks to random places and back, sampling the temporary folder's size, the
# server's resident memory and its open descriptors every second. Prints each run's summary and
# checks; the samples (CSV) and summaries (JSON) go to OUT.
# Usage: INPUTS=DIR bench/soak/run.sh [BUILD_DIR]
#   MINUTES=120 the films' length; FILMS="converted remux" which; CORES=0-3; SPEED=20 times real
#   time; CACHE_MIB=N passes --segment-cache-mib N (the default bound otherwise); OUT=DIR
#   ($INPUTS/soak-results by default).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${WELMO_BUILD_DIR:-$here/../../build/default}}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build folder ${1:-}" >&2; exit 2; }
cli=$build/src/welmo/welmo-cli
[[ -x $cli ]] || { echo "no welmo-cli in $build (build it, or pass the build folder)" >&2; exit 2; }
inputs=${INPUTS:?set INPUTS to the folder of the films}
minutes=${MINUTES:-120}
out=${OUT:-$inputs/soak-results}
mkdir -p "$out"
echo "Making the films in $inputs (once) ..." >&2
"$here/inputs.sh" "$minutes" >/dev/null

status=0
for film in ${FILMS:-converted remux}; do
  echo "== ${film}_$minutes.mkv on cores ${CORES:-0-3} ==" >&2
  cat "$inputs/${film}_$minutes.mkv" >/dev/null  # read once, so that the disk's speed does not count
  python3 "$here/soak.py" "$inputs/${film}_$minutes.mkv" --cli "$cli" --cores "${CORES:-0-3}" \
    --speed "${SPEED:-20}" ${CACHE_MIB:+--cache-mib "$CACHE_MIB"} \
    --samples "$out/${film}_$minutes.csv" --summary "$out/${film}_$minutes.json" || status=1
done
exit $status
