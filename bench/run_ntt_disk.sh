#!/bin/sh
# Builds the benchmarks in Release mode and times disk NTT products against
# the in-memory NTT: one n x n product per line, through the page cache and
# with raw I/O, with the ratio disk / memory and the bytes read and written
# against the minimum of the layout (rd/min, wr/min).
# Arguments go to bench_ntt_disk: operand lengths in limbs (default 4M),
# --budget=MiB (RAM for the disk product, default 256), --threads=T,
# --three (also three levels), --dir=PATH (default build-bench/ntt-disk-tmp,
# which must be on a file system that supports O_DIRECT for the raw lines).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXA_BENCH=ON \
      -DVEXA_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_ntt_disk >/dev/null
"$build/bin/bench_ntt_disk" --dir="$build/ntt-disk-tmp" "$@"
