#!/usr/bin/env bash
# Builds the Debian package welmo_VERSION_ARCH.deb with CPack (its dependencies computed by
# dpkg-shlibdeps), then checks it with lintian and its AppStream entry with appstreamcli.
#
#   scripts/package.sh [--build-dir DIR] [--out DIR]
#
# --build-dir  package this configured and built tree instead of a Release build in build/package
# --out        where the package goes (dist/)
set -euo pipefail
cd "$(dirname "$0")/.."

build=""
out="dist"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done

if [ -z "$build" ]; then
  scripts/install-deps.sh
  build="build/package"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DWELMO_BUILD_TESTS=OFF -DWELMO_BUILD_BENCH=OFF -DWELMO_BUILD_FUZZ=OFF
  cmake --build "$build"
fi

mkdir -p "$out"
out="$(cd "$out" && pwd)"
rm -f "$out"/welmo_*.deb
(cd "$build" && cpack -G DEB -B "$out/.cpack")
mv "$out"/.cpack/welmo_*.deb "$out"/
rm -rf "$out/.cpack"
deb="$(ls "$out"/welmo_*.deb)"

if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb"
else
  echo "lintian is not installed: the package was not checked" >&2
fi
if command -v appstreamcli >/dev/null; then
  metainfo="$(mktemp -d)"
  trap 'rm -rf "$metainfo"' EXIT
  dpkg-deb -x "$deb" "$metainfo"
  appstreamcli validate --no-net "$metainfo"/usr/share/metainfo/*.metainfo.xml
else
  echo "appstreamcli is not installed: the AppStream entry was not checked" >&2
fi
echo "$deb"
