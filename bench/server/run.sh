#!/usr/bin/env bash
# Throughput of `welmo-cli serve` against nginx serving the same 1 GiB file on loopback, both
# fetched by curl in alternation. Prints the figures of each fetch, the ratio of the medians and,
# as a figure less disturbed by other load on the machine, the ratio of the best fetches.
# Both servers run on one CPU and curl on another (PIN=0 leaves them to the scheduler): loopback
# throughput depends on whether sender and receiver share a core, which otherwise changes from
# fetch to fetch and swamps the difference between the servers.
#
#   bench/server/run.sh [path/to/welmo-cli] [rounds]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../../build/src/welmo/welmo-cli}
rounds=${2:-21}
size_mib=${SIZE_MIB:-1024}
[[ -x $cli ]] || { echo "welmo-cli not found at $cli (build it, or pass its path)" >&2; exit 2; }
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 2; }

# Not named "welmo-...": the application clears stale folders of that name from the temporary folder.
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-server.XXXXXX")
nginx_pid=""
welmo_pid=""
cleanup() {
    [[ -n $welmo_pid ]] && kill -TERM "$welmo_pid" 2>/dev/null && wait "$welmo_pid" 2>/dev/null || true
    [[ -n $nginx_pid ]] && kill -TERM "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

pin_server=()
pin_client=()
if [[ ${PIN:-1} == 1 ]] && command -v taskset >/dev/null; then
    cpus=($(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done))
    if ((${#cpus[@]} >= 2)); then
        # The last two: the first tends to take the machine's interrupts.
        server_cpu=${cpus[-2]}
        client_cpu=${cpus[-1]}
        pin_server=(taskset -c "$server_cpu")
        pin_client=(taskset -c "$client_cpu")
        echo "servers on CPU $server_cpu, curl on CPU $client_cpu"
    fi
fi

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

chmod 755 "$work"  # nginx workers run as an unprivileged user when started by root
mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/tmp"
echo "making a ${size_mib} MiB file of random bytes in $work"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/movie.mp4"

nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
error_log $work/nginx/logs/error.log warn;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    types { video/mp4 mp4; }
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/www;
    }
}
CONF
"${pin_server[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

welmo_port=$(free_port)
: > "$work/welmo.out"
"${pin_server[@]}" "$cli" serve "$work/www/movie.mp4" --host 127.0.0.1 --port "$welmo_port" > "$work/welmo.out" &
welmo_pid=$!

welmo_url=""
for _ in $(seq 100); do
    welmo_url=$(sed -n 's/^movie: //p' "$work/welmo.out")
    [[ -n $welmo_url ]] && break
    sleep 0.1
done
[[ -n $welmo_url ]] || { echo "welmo-cli serve printed no URL" >&2; exit 1; }
nginx_url="http://127.0.0.1:$nginx_port/movie.mp4"
for _ in $(seq 100); do
    curl -sf -o /dev/null -r 0-0 "$nginx_url" && break
    sleep 0.1
done

# Bytes per second of one full fetch; fails when the size is not the file's.
fetch() {
    local out
    out=$("${pin_client[@]}" curl -sf -o /dev/null -w '%{size_download} %{speed_download}' "$1")
    [[ ${out% *} == "$((size_mib * 1024 * 1024))" ]] || { echo "short fetch from $1: $out" >&2; exit 1; }
    echo "${out#* }"
}

fetch "$nginx_url" > /dev/null  # page cache and first-connection costs out of the way
fetch "$welmo_url" > /dev/null

nginx_speeds=()
welmo_speeds=()
ratios=()
for round in $(seq "$rounds"); do
    n=$(fetch "$nginx_url")
    w=$(fetch "$welmo_url")
    nginx_speeds+=("$n")
    welmo_speeds+=("$w")
    ratios+=("$(echo "$w / $n" | bc -l)")
    printf 'round %d: nginx %8.1f MiB/s   welmo %8.1f MiB/s\n' "$round" \
        "$(echo "$n / 1048576" | bc -l)" "$(echo "$w / 1048576" | bc -l)"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
nginx_median=$(median "${nginx_speeds[@]}")
welmo_median=$(median "${welmo_speeds[@]}")
ratio=$(echo "$welmo_median / $nginx_median" | bc -l)
printf 'median: nginx %.1f MiB/s, welmo %.1f MiB/s\n' \
    "$(echo "$nginx_median / 1048576" | bc -l)" "$(echo "$welmo_median / 1048576" | bc -l)"
best() { printf '%s\n' "$@" | sort -g | tail -n 1; }
nginx_best=$(best "${nginx_speeds[@]}")
welmo_best=$(best "${welmo_speeds[@]}")
printf 'best: nginx %.1f MiB/s, welmo %.1f MiB/s\n' \
    "$(echo "$nginx_best / 1048576" | bc -l)" "$(echo "$welmo_best / 1048576" | bc -l)"
printf 'throughput ratio welmo/nginx: median %.3f, best %.3f, median of the rounds'"'"' ratios %.3f (goal >= 0.9)\n' \
    "$ratio" "$(echo "$welmo_best / $nginx_best" | bc -l)" "$(median "${ratios[@]}")"
