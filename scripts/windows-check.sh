#!/usr/bin/env bash
# Compiles every source of the platform layer for Windows with MinGW-w64.
# Boost reaches the cross compiler through a folder that holds only a `boost` link,
# so no Linux system header can leak into a Windows build.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-windows-check
mkdir -p "$out/include"
ln -sfn /usr/include/boost "$out/include/boost"
for src in agent/platform/*.cpp; do
  x86_64-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Werror -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 \
    -I. -isystem "$out/include" -c "$src" -o "$out/$(basename "$src" .cpp).o"
done
echo "windows-check: $(ls agent/platform/*.cpp | wc -l) platform sources compile for Windows"
