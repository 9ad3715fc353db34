#!/bin/sh
# Builds the benchmarks in Release mode and prints the speed of the residue
# pair of the product checks per kernel set, in GB/s next to a plain read of
# the same limbs.  Arguments go to the program: [-r rounds] [limbs ...].
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXA_BENCH=ON \
      -DVEXA_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_residues >/dev/null
exec "$build/bin/bench_residues" "$@"
