#!/usr/bin/env bash
# Installs what the tests need, builds and runs every test.
#   scripts/test.sh          Release build in build/
#   scripts/test.sh --asan   Debug build with AddressSanitizer/UBSan in build-asan/
#   scripts/test.sh --tsan   ThreadSanitizer build in build-tsan/ of the threaded
#                            tests and a short threaded disk run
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
if [ "${1:-}" = "--tsan" ]; then
  # Only what runs on several threads: the pool, threaded products, the
  # threaded binary splitting and a whole run on two threads with numbers
  # on disk.  Any report ends its process with status 66.
  dir=build-tsan
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_TSAN=ON -DVEXA_TESTS=ON >/dev/null
  cmake --build "$dir" -j"$jobs" --target vexa threads_test_pool threads_test_threaded_run \
    fftmul_test_fft_threads nttmul_test_ntt_mul driver_test_binary_splitting
  export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
  # One process per case, as in every build: cases that configure the pool
  # differently do not share one.  (The case that counts hand-offs between
  # splitting threads is left out: it relies on timing that the
  # instrumentation's slowdown can change.)
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" -R \
    '^(Pool\.|ThreadedRun\.|FftThreads\.|NttMul\.TwoThreads|BinarySplitting\.(Threads|SideWork|TooManyThreads))'
  exit 0
fi
if [ "${1:-}" = "--asan" ]; then
  dir=build-asan
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=ON -DVEXA_TESTS=ON >/dev/null
else
  dir=build
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVEXA_TESTS=ON >/dev/null
fi
cmake --build "$dir" -j"$jobs"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs"
