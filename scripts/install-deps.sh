#!/usr/bin/env bash
# Installs the Debian packages the bridge needs to build, test and benchmark.
# Idempotent: asks apt only for what is missing, and says nothing when all is there.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libcli11-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libicu-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix wine wine64 nsis zip locales
  python3 python3-pytest python3-pefile openssl curl ca-certificates
  clang libclang-rt-14-dev chromium
  # Chinese glyphs for the status page as Chromium draws it in the tests and screenshots.
  fonts-wqy-microhei
  xvfb imagemagick xdotool
  # Streams of requests in the stress tests.
  wrk
  # Real media files (MP4, WebM, MXF) for the tests of unfinished exports.
  ffmpeg
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(nginx-light inotify-tools)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
((${#missing[@]} == 0)) && exit 0

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
