#!/usr/bin/env bash
# Installs the Debian packages Welmo needs to build, run and test. Safe to run again.
# With package names as arguments it installs those instead (for tools of single scripts).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qtbase5-dev qtbase5-dev-tools qtmultimedia5-dev libqt5multimedia5-plugins
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libasio-dev libssl-dev libprotobuf-dev protobuf-compiler nlohmann-json3-dev
  libuchardet-dev libcpp-httplib-dev libsdbus-c++-dev libspdlog-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg dvdauthor curl playerctl dbus iproute2 xvfb xauth libx11-dev xdotool desktop-file-utils
  clang libclang-rt-14-dev
  lintian appstream
)
if [ $# -gt 0 ]; then
  PACKAGES=("$@")
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
