#!/bin/bash
# Speed of the FFT products and of the threaded computation, as ratios from
# one run:
#  1. bench_fft: a product of two N-limb numbers (default N = 1000000) by each
#     kernel set on one and on two threads, against GMP's mpz_mul;
#  2. pi to D digits (default 10000000) by vexa -T 1, vexa -T 2 and the GMP
#     Chudnovsky program, with the ratios vexa/GMP and -T 1 / -T 2, and
#     vexa's Division / Sqrt stage times.
#
#   bench/run_fft.sh [N [D]]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_BUILD:-$root/build-bench}
n=${1:-1000000}
d=${2:-10000000}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXA_BENCH=ON \
      -DVEXA_TESTS=OFF >/dev/null || exit 1
cmake --build "$build" -j2 --target bench_fft vexa gmp_chudnovsky >/dev/null || exit 1

echo "== Products of two $n-limb numbers =="
"$build/bin/bench_fft" "$n" || exit 1

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vexa-fft.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
wall() {   # wall NAME CMD...: seconds of CMD, output in $tmp/NAME.log
  local name=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  (cd "$tmp" && "$@" >"$tmp/$name.log" 2>&1) || { echo "$name failed" >&2; tail -n 3 "$tmp/$name.log" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }'
}
stage() {  # stage LOG NAME: the "time =" line after the stage heading
  tr '\r' '\n' <"$1" | awk -v s="$2" '$0 == s { f = 1 } f && /time =/ { print $3; exit }'
}
echo
echo "== Pi to $d digits =="
g=$(wall gmp "$build/bin/gmp_chudnovsky" -o "$tmp/gmp.txt" "$d")
t1=$(wall t1 "$build/bin/vexa" -T 1 -o "$tmp/v1.txt" "$d")
t2=$(wall t2 "$build/bin/vexa" -T 2 -o "$tmp/v2.txt" "$d")
cmp -s "$tmp/v1.txt" "$tmp/v2.txt" || { echo "-T 1 and -T 2 results differ" >&2; exit 1; }
# The same digits as GMP's "3.1415..." (vexa: 0.000...0003 1415... e+19).
if [ "$(tr -d ' \n' <"$tmp/v2.txt" | cut -c22-$((21 + d)))" != \
     "$(tr -d ' \n' <"$tmp/gmp.txt" | cut -c3-$((2 + d)))" ]; then
  echo "vexa and GMP digits differ" >&2; exit 1
fi
printf '%-22s %8s\n' program "wall s"
printf '%-22s %8s\n' "GMP chudnovsky" "$g" "vexa -T 1" "$t1" "vexa -T 2" "$t2"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "vexa -T 1 / GMP:      $(ratio "$t1" "$g")"
echo "vexa -T 2 / GMP:      $(ratio "$t2" "$g")"
echo "-T 1 / -T 2 speed-up: $(ratio "$t1" "$t2")"
for t in t1 t2; do
  div=$(stage "$tmp/$t.log" Division); sq=$(stage "$tmp/$t.log" Sqrt)
  echo "$t: Division ${div}s, Sqrt ${sq}s, Division/Sqrt $(ratio "$div" "$sq")"
done
