#!/bin/sh
# Builds the benchmarks in Release mode and times the basecase product at
# 1..30 limbs against the row-by-row product and GMP, with the mulx/adx
# kernels (when the processor has them) and with the portable ones.  Extra
# arguments go to the benchmark program, e.g. --rounds 5000.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXA_BENCH=ON \
      -DVEXA_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_basecase >/dev/null
"$build/bin/bench_basecase" "$@"
echo
"$build/bin/bench_basecase" --portable "$@"
