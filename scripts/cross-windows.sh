#!/bin/sh
# Cross-builds the console tools (vexadump, timer) for 64-bit Windows with
# mingw-w64, warnings as errors, in a build directory of their own.
#   scripts/cross-windows.sh [build-dir]      (default: <repo>/build-windows)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows}

if ! command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" != 0 ] && command -v sudo >/dev/null 2>&1; then sudo=sudo; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y g++-mingw-w64-x86-64
fi

cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DVEXA_TESTS=OFF \
  -DCMAKE_C_FLAGS=-Werror \
  -DCMAKE_CXX_FLAGS=-Werror
cmake --build "$build" --target vexadump timer -j2

for exe in vexadump timer; do
  test -f "$build/bin/$exe.exe" || { echo "missing $build/bin/$exe.exe" >&2; exit 1; }
done
echo "built: $build/bin/vexadump.exe $build/bin/timer.exe"
