#!/usr/bin/env bash
# How long the TV waits for a ranged fetch while another computer holds connections that send
# their request a byte a second. `welmo-cli serve` runs in a network namespace of its own ("desk"),
# the TV and the other computer ("laptop") in two more; curl fetches 1 MiB from the TV, first with
# no drippers, then with DRIPPERS of them connected. Needs root and ip.
#
#   bench/server/drip.sh [path/to/welmo-cli] [rounds]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../../build/default/src/welmo/welmo-cli}
rounds=${2:-5}
drippers=${DRIPPERS:-200}
[[ -x $cli ]] || { echo "welmo-cli not found at $cli (build it, or pass its path)" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "needs root (network namespaces)" >&2; exit 2; }

tag="wdrip$$"
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-drip.XXXXXX")
serve_pid=""
drip_pid=""
cleanup() {
    [[ -n $drip_pid ]] && kill "$drip_pid" 2>/dev/null && wait "$drip_pid" 2>/dev/null || true
    [[ -n $serve_pid ]] && kill -TERM "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null || true
    for ns in desk tv lap; do ip netns del "$tag$ns" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

for ns in desk tv lap; do
    ip netns add "$tag$ns"
    ip -n "$tag$ns" link set lo up
done
ip link add "${tag}a" netns "${tag}desk" type veth peer name "${tag}b" netns "${tag}tv"
ip link add "${tag}c" netns "${tag}desk" type veth peer name "${tag}d" netns "${tag}lap"
ip -n "${tag}desk" addr add 10.93.1.1/24 dev "${tag}a"
ip -n "${tag}tv" addr add 10.93.1.2/24 dev "${tag}b"
ip -n "${tag}desk" addr add 10.93.2.1/24 dev "${tag}c"
ip -n "${tag}lap" addr add 10.93.2.2/24 dev "${tag}d"
for pair in "desk ${tag}a" "tv ${tag}b" "desk ${tag}c" "lap ${tag}d"; do
    set -- $pair
    ip -n "$tag$1" link set "$2" up
done
ip -n "${tag}lap" route add 10.93.1.0/24 via 10.93.2.1

head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/movie.mp4"
ip netns exec "${tag}desk" "$cli" serve "$work/movie.mp4" --host 10.93.1.1 > "$work/serve.out" &
serve_pid=$!
url=""
for _ in $(seq 100); do
    url=$(sed -n 's/^movie: //p' "$work/serve.out")
    [[ -n $url ]] && break
    sleep 0.1
done
[[ -n $url ]] || { echo "welmo-cli serve printed no URL" >&2; exit 1; }
port=$(echo "$url" | sed 's|http://[^:]*:\([0-9]*\)/.*|\1|')

fetch() {
    ip netns exec "${tag}tv" curl -sf -o /dev/null -r 1048576-2097151 -w '%{time_total}' --max-time 120 "$url"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

fetch > /dev/null
quiet=()
for _ in $(seq "$rounds"); do quiet+=("$(fetch)"); done

ip netns exec "${tag}lap" python3 - "$drippers" "$port" <<'PY' &
import socket, sys, time
count, port = int(sys.argv[1]), int(sys.argv[2])
sockets = []
for _ in range(count):
    s = socket.socket()
    s.connect(("10.93.1.1", port))
    sockets.append(s)
request = b"GET /" + b"a" * 4000
for byte in request:
    for s in sockets:
        try:
            s.send(bytes([byte]), socket.MSG_DONTWAIT)
        except OSError:
            pass
    time.sleep(1)
PY
drip_pid=$!
sleep 3  # the drippers connect and send their first bytes
dripped=()
for _ in $(seq "$rounds"); do dripped+=("$(fetch)"); done

printf 'ranged fetch of 1 MiB from the TV: median %.3f s alone, %.3f s beside %d dripping connections\n' \
    "$(median "${quiet[@]}")" "$(median "${dripped[@]}")" "$drippers"
