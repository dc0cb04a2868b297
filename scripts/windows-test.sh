#!/usr/bin/env bash
# The Windows leg of `make test`: builds the Windows executable and its tests with MinGW-w64
# and runs them under Wine (unit tests as Windows programs, then the end-to-end suite
# against the .exe).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh
started=$(date +%s)
[[ -f build-windows/CMakeCache.txt ]] || cmake --preset windows >/dev/null
cmake --build build-windows -j "${JOBS:-2}"
# Asio's internal thread must be one kind throughout the program (CMakeLists.txt says why): a
# Windows thread beside the POSIX ones means some source chose differently.
for program in build-windows/tevak-jianying-bridge.exe build-windows/tests/bridge_tests.exe; do
  if x86_64-w64-mingw32-nm -C "$program" | grep -q 'asio::detail::win_thread'; then
    echo "$program: asio threads of two kinds (Windows and POSIX)" >&2
    exit 1
  fi
done
# A Simplified Chinese locale gives Wine the ANSI code page 936 that the process-listing tests use.
if ! locale -a 2>/dev/null | grep -qix 'zh_CN.utf8'; then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
fi
wine_prefix_ready
trap wine_stop EXIT
(cd build-windows && ctest --output-on-failure -j 1)
echo "windows leg: $(($(date +%s) - started)) s (build included)"
