#!/usr/bin/env bash
# Installs the Debian packages the bridge needs to build, test and benchmark, and the one npm
# package that checks the API description.
# Idempotent: asks apt and npm only for what is missing, and says nothing when all is there.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libcli11-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libicu-dev
  # The support file's zip: minizip on Linux; zlib for the Windows build's own minizip.
  libminizip-dev zlib1g-dev libz-mingw-w64-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix wine wine64 nsis zip locales
  python3 python3-pytest python3-pefile openssl curl ca-certificates
  clang libclang-rt-14-dev chromium
  # Chinese glyphs for the status page as Chromium draws it in the tests and screenshots.
  fonts-wqy-microhei
  xvfb imagemagick xdotool
  # Streams of requests in the stress tests.
  wrk
  # Every reply of the end-to-end suite is checked against docs/openapi.yaml.
  python3-yaml python3-jsonschema
  # The web server in front of a platform in the end-to-end tests, and the bench's reference.
  nginx-light
  # Real media files (MP4, WebM, MXF) for the tests of unfinished exports.
  ffmpeg
)
# The OpenAPI validator is an npm package; a Node.js from elsewhere (with its own npm) will do.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
openapi_validator=@seriousme/openapi-schema-validator@2.11.0
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(inotify-tools)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! npm ls -g --depth=0 "$openapi_validator" >/dev/null 2>&1; then
  echo "installing: $openapi_validator (npm)" >&2
  "${sudo_cmd[@]}" npm install -g --no-fund --no-audit --silent "$openapi_validator" >/dev/null
fi
