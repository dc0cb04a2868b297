#!/usr/bin/env bash
# Packs the Windows executable: a zip of it and the per-user NSIS installer.
# usage: package-windows.sh [build folder (build-windows)] [output folder (dist)]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-windows}"
out="${2:-dist}"
exe="$build/tevak-jianying-bridge.exe"
version=$(sed -n 's/^project(.* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/tevak-jianying-bridge-$version-windows-x64.zip"
zip -j -q "$out/tevak-jianying-bridge-$version-windows-x64.zip" "$exe"
# The program's icon, drawn for the executable's build.
makensis -V2 -DEXE="$(realpath "$exe")" -DVERSION="$version" -DICON="$(realpath "$build/icons/bridge.ico")" \
  -DPICTURE="$(realpath "$build/icons/welcome.bmp")" \
  -DOUT="$out/tevak-jianying-bridge-$version-setup.exe" packaging/windows/installer.nsi >/dev/null
ls -l "$out" | sed -n '2,$p'
