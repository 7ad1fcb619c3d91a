#!/usr/bin/env bash
# Makes the soak run's films once into INPUTS (a folder outside the repository, as they are large):
# a minute of each, encoded, then that minute MINUTES times over joined without
# re-encoding, so that a two-hour film takes minutes to make.
#   converted_MINUTES.mkv  1080p MPEG-4 Part 2 and AAC: the video is converted to H.264, the audio to AC-3
#   remux_MINUTES.mkv      H.264 at a 4K film's rate (about 25 Mbit/s) and AC-3: the video is copied
# Usage: INPUTS=DIR bench/soak/inputs.sh [MINUTES]   (120 by default)
set -euo pipefail
minutes=${1:-120}
inputs=${INPUTS:?set INPUTS to the folder the films go in}
mkdir -p "$inputs"
ff() { ffmpeg -nostdin -hide_banner -v error -y "$@"; }
picture() { echo "testsrc2=size=$1:rate=25:duration=$2,noise=alls=8:allf=t"; }
tone() { echo "sine=frequency=440:sample_rate=48000:duration=$1"; }
one() {  # NAME ffmpeg-arguments...
  [[ -s $inputs/$1 ]] || ff "${@:2}" "$inputs/$1"
}
long() {  # NAME SHORT
  if [[ ! -s $inputs/$1 ]]; then
    for ((i = 0; i < minutes; i++)); do echo "file '$inputs/$2'"; done >"$inputs/list-$1.txt"
    ff -f concat -safe 0 -i "$inputs/list-$1.txt" -c copy "$inputs/$1.part.mkv"
    mv "$inputs/$1.part.mkv" "$inputs/$1"
    rm -f "$inputs/list-$1.txt"
  fi
  echo "$inputs/$1"
}
one converted_1.mkv -f lavfi -i "$(picture 1920x1080 60)" -f lavfi -i "$(tone 60)" \
  -c:v mpeg4 -b:v 8M -maxrate 10M -bufsize 10M -g 50 -c:a aac -b:a 192k
one remux_1.mkv -f lavfi -i "$(picture 1920x1080 60)" -f lavfi -i "$(tone 60)" \
  -c:v libx264 -preset veryfast -b:v 25M -maxrate 30M -bufsize 30M -g 50 -c:a ac3
long "converted_$minutes.mkv" converted_1.mkv
long "remux_$minutes.mkv" remux_1.mkv
