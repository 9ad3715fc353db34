#!/bin/sh
# Builds the benchmarks in Release mode and prints the time ratios of the
# limb primitives against GMP (vexa time / GMP time).  Extra arguments go to
# the benchmark program, e.g. --benchmark_filter=mul.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXA_BENCH=ON \
      -DVEXA_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_limbs >/dev/null
# Only the ratio table is kept from the benchmark's output.
"$build/bin/bench_limbs" "$@" 2>/dev/null | sed -n '/^case /,$p'
