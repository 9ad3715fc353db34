#!/bin/bash
# Crossovers of the library's tunable thresholds: builds and runs the tune
# program, which times each switched operation on both sides of its threshold
# and prints one line per threshold (default, crossover found).  Arguments go
# to the program: -v adds the timings around each crossover, names pick
# thresholds (karatsuba, fft, short, newton, exact, parallel).
#
#   bench/run_tune.sh [-v] [name...]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXA_BENCH=ON \
      -DVEXA_TESTS=OFF >/dev/null || exit 1
cmake --build "$build" -j2 --target tune >/dev/null || exit 1
exec "$build/bin/tune" "$@"
