#!/bin/sh
# Builds the benchmarks in Release mode and times NTT products against GMP's
# mpz_mul: one n x n product per line, on 1 and 2 threads, with the ratio
# vexa / GMP (below 1: vexa is faster) and the NTT's ns per product limb.
# Arguments go to bench_ntt: operand lengths in limbs (default 1M 4M 16M),
# --kernels (every kernel set of this processor), --threads=1,2.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXA_BENCH=ON \
      -DVEXA_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_ntt >/dev/null
"$build/bin/bench_ntt" "$@"
