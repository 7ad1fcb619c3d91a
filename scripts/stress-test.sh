#!/usr/bin/env bash
# Runs the whole test suite RUNS times (default 3) while every CPU is kept busy, then once pinned
# to two CPUs, and prints the tests that failed in any run. Exits non-zero when one did.
# Each run's ctest output stays in build/PRESET/stress-test/.
# Usage: scripts/stress-test.sh [RUNS] [PRESET]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"
preset="${2:-default}"
if ! [[ "$runs" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [RUNS] [PRESET]" >&2
  exit 2
fi

scripts/install-deps.sh
# stress-ng is wanted but not needed: without it the script loads the machine itself.
scripts/install-deps.sh stress-ng >/dev/null 2>&1 || echo "stress-ng not installed; using busy loops"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"

build_dir="build/$preset"
results="$build_dir/stress-test"
rm -rf "$results"
mkdir -p "$results"
load_pids=()

stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${load_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  load_pids=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM

start_load() {
  local cpus
  cpus="$(nproc)"
  if command -v stress-ng >/dev/null; then
    stress-ng --cpu "$cpus" --quiet &
    load_pids+=("$!")
  else
    local i
    for ((i = 0; i < cpus; i++)); do
      bash -c 'while :; do :; done' &
      load_pids+=("$!")
    done
  fi
}

# run_suite NAME [PREFIX...]: one run of the suite, its failed tests kept under NAME.
run_suite() {
  local name="$1"
  shift
  local jobs start rc=0
  jobs="$("$@" nproc)"
  start="$(date +%s)"
  rm -f "$build_dir/Testing/Temporary/LastTestsFailed.log"
  "$@" ctest --preset "$preset" -j "$jobs" >"$results/$name.log" 2>&1 || rc=$?
  if [ -f "$build_dir/Testing/Temporary/LastTestsFailed.log" ]; then
    cut -d: -f2- "$build_dir/Testing/Temporary/LastTestsFailed.log" >"$results/$name.failed"
  else
    : >"$results/$name.failed"
  fi
  local summary
  summary="$(grep -E 'tests passed' "$results/$name.log" | tail -n 1 || true)"
  printf '%-10s %4ss  exit %s  %s\n' "$name" "$(($(date +%s) - start))" "$rc" "${summary:-no summary}"
  if [ "$rc" -ne 0 ] && [ ! -s "$results/$name.failed" ]; then
    echo "$name: ctest failed without a failed test" >"$results/$name.failed"
    tail -n 20 "$results/$name.log"
  fi
}

echo "Suite $preset: $runs runs with $(nproc) CPUs busy, then one on CPUs 0,1"
if [ "$runs" -gt 0 ]; then
  start_load
  for ((run = 1; run <= runs; run++)); do
    run_suite "loaded-$run"
  done
  stop_load
fi
run_suite "2-cores" taskset -c 0,1

if cat "$results"/*.failed | grep -q .; then
  echo "Failed:"
  for file in "$results"/*.failed; do
    sed "s|^|  $(basename "$file" .failed): |" "$file"
  done
  echo "Output of each run: $results/"
  exit 1
fi
echo "No test failed."
