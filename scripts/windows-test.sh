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
wine_prefix_ready
trap wine_stop EXIT
(cd build-windows && ctest --output-on-failure -j 1)
echo "windows leg: $(($(date +%s) - started)) s (build included)"
