#!/usr/bin/env bash
# Installs what the tests need, builds and runs every test.
#   scripts/test.sh          Release build in build/
#   scripts/test.sh --asan   Debug build with AddressSanitizer/UBSan in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for pkg in cmake make g++ python3 libgtest-dev libgmp-dev libmpfr-dev libbenchmark-dev parallel; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

python3 scripts/check_layers.py

jobs=$(nproc)
if [ "${1:-}" = "--asan" ]; then
  dir=build-asan
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=ON -DVEXA_TESTS=ON >/dev/null
else
  dir=build
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVEXA_TESTS=ON >/dev/null
fi
cmake --build "$dir" -j"$jobs"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs"
