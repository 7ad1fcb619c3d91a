# Sourced by the benches: a work folder (kept with KEEP=1), a folder for the inputs (INPUTS=DIR makes
# them there once and reuses them), and the helpers that make inputs from lavfi sources.
work=$(mktemp -d "${TMPDIR:-/tmp}/welmo-bench-XXXXXX")
[[ ${KEEP:-0} == 1 ]] || trap 'rm -rf "$work"' EXIT
inputs=${INPUTS:-$work}
mkdir -p "$inputs"
cd "$work"

ff() { ffmpeg -nostdin -hide_banner -v error -y "$@"; }
# A picture with detail and motion (a little temporal noise), so the encoders have work to do.
picture() { echo "testsrc2=size=$1:rate=25:duration=$2,noise=alls=8:allf=t"; }
tone() { echo "sine=frequency=440:sample_rate=48000:duration=$1"; }

echo "Making inputs in $inputs ..." >&2
make() {  # NAME ffmpeg-arguments...: made once when INPUTS is given
  [[ -s $inputs/$1 ]] || ff "${@:2}" "$inputs/$1"
  [[ $inputs == "$work" ]] || ln -sf "$inputs/$1" "$work/$1"
}
