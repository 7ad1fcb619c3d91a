#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# With a preset name (asan, tsan) it builds and tests that preset instead of the default.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
