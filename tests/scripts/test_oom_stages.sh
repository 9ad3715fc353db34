#!/usr/bin/env bash
# Out of memory at different stages of a 10^7-digit computation, under
# address-space limits (ulimit -v): every run must end with exactly one line
# "out of memory: cannot allocate N bytes (<what>)", status 1 and no core
# dump, and a run with a disk directory must keep its newest checkpoint,
# which then finishes to the digits of an unlimited run.  The stage is the
# last stage header the run printed; the later stages, whose needs are below
# the splitting's, are reached by a restart from a checkpoint written just
# before them.
#   test_oom_stages.sh VEXA TMPROOT
set -euo pipefail

vexa=$1 tmproot=$2
digits=10000000
mkdir -p "$tmproot"
tmp=$(mktemp -d "$tmproot/oom-stages.XXXXXX")
trap 'status=$?; if [ "$status" -eq 0 ]; then rm -rf "$tmp"; else echo "kept $tmp" >&2; fi' EXIT
cd "$tmp"

fail() { echo "FAIL: $*" >&2; exit 1; }

stages='^(Binary Splitting|Compute P, Q|Division|Sqrt|Final multiplication|Base conversion|Base conversion check|Writing result)'
last_stage() { tr '\r' '\n' < "$1" | grep -E "$stages" | tail -1 || true; }

# limited KB NAME ARGS...: runs vexa under the limit in its own directory;
# checks the one line, the status and that no core was dumped; prints
# "name | stage | what" into the table and leaves "stage|what" in $got.
# With $may_finish set a run that ends well is allowed too ($got empty).
reached=()
got=""
may_finish=""
limited() {
  local kb=$1 name=$2
  shift 2
  mkdir -p "$name"
  set +e
  (cd "$name" && ulimit -v "$kb" && ulimit -c unlimited && exec "$vexa" "$@") \
    > "$name.out" 2> "$name.err"
  local st=$?
  set -e
  local err stage what
  err=$(cat "$name.err")
  stage=$(last_stage "$name.out")
  got=""
  if [ "$st" -eq 0 ] && [ -n "$may_finish" ]; then
    printf '%-22s ulimit -v %6s  finished\n' "$name" "$kb"
    return 0
  fi
  [ "$st" -eq 1 ] || fail "$name (ulimit -v $kb): status $st, stderr: $err"
  if [ "$(wc -l < "$name.err")" -eq 2 ] && [[ "$(tail -1 "$name.err")" == "Resume with: "* ]]; then
    err=$(head -1 "$name.err")
  fi
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "$name: not one line: $err"
  [[ "$err" =~ ^out\ of\ memory:\ cannot\ allocate\ [0-9]+\ bytes\ \(([a-z_ ]+)\)$ ]] \
    || fail "$name: unexpected line: $err"
  what=${BASH_REMATCH[1]}
  if compgen -G "$name/core*" > /dev/null; then fail "$name: core dumped"; fi
  printf '%-22s ulimit -v %6s  %-22s %s\n' "$name" "$kb" "$stage" "$err"
  got="$stage|$what"
  reached+=("$got")
}

# aim WANT KB NAME ARGS...: the limit KB, then limits of 1 MB steps around
# it (up to 6 MB off), until a run runs out in WANT ("stage|what").  What a
# stage needs moves a little with every change of the allocator or of the
# methods; the search keeps the test on its stage, and every run on the
# way is held to the same rules.
aim() {
  local want=$1 kb=$2
  shift 2
  local d
  for d in 0 1000 -1000 2000 -2000 3000 -3000 4000 -4000 5000 -5000 6000 -6000; do
    # A computation from the start begins with an empty directory; a
    # restart keeps its checkpoint, which a run out of memory leaves.
    [[ " $* " == *" restart "* ]] || { rm -rf "$1"; mkdir -p "$1/disk"; }
    may_finish=1 limited $((kb + d)) "$@"
    [ "$got" = "$want" ] && return 0
  done
  fail "$1: no limit within 6 MB of $kb KB ran out in $want"
}

# The newest checkpoint in a directory.
newest_state() { ls -t "$1"/*-state* 2>/dev/null | head -1; }

"$vexa" -m 8Gi -o ref.txt $digits > ref.out 2>&1 || fail "unlimited run failed"

# The limits stand above what the program needs to load and start (its
# code and libraries), found by bisection, so that they follow the size of
# the build; one thread, so that they do not depend on the cores.
lo=1000 hi=65536
(ulimit -v $hi && exec "$vexa" -h) > /dev/null 2>&1 || fail "vexa -h fails under $hi KB"
while [ $((hi - lo)) -gt 16 ]; do
  mid=$(((lo + hi) / 2))
  if (ulimit -v $mid && exec "$vexa" -h) > /dev/null 2>&1; then hi=$mid; else lo=$mid; fi
done
base=$hi
echo "start-up needs $base KB"

# From the start: with a budget for the FFT, and with one so small that
# the large products go to the NTT.
limited $((base + 300)) sieve -T 1 -m 8Gi -o pi.txt $digits
aim "Binary Splitting|fft" $((base + 23400)) split-fft -T 1 -m 8Gi -o pi.txt $digits
aim "Binary Splitting|ntt" $((base + 25000)) split-ntt -T 1 -m 1Mi -o pi.txt $digits
aim "Division|ntt" $((base + 28000)) division-ntt -T 1 -m 1Mi -o pi.txt $digits
aim "Final multiplication|ntt" $((base + 33000)) final-ntt -T 1 -m 1Mi -o pi.txt $digits
aim "Final multiplication|fft" $((base + 83400)) final-fft -T 1 -m 8Gi -p disk -o pi.txt $digits

# The failed run kept its newest checkpoint: it finishes without the limit.
state=$(newest_state final-fft/disk)
[ -n "$state" ] || fail "final-fft: no checkpoint kept"
(cd final-fft && "$vexa" -p disk -o pi.txt restart "disk/$(basename "$state")" > restart.out 2>&1) \
  || fail "restart after out of memory failed: $(cat final-fft/restart.out)"
cmp -s final-fft/pi.txt ref.txt || fail "restart after out of memory: digits differ"

# The conversion: a checkpoint written just before it (the run is killed
# as it begins converting), restarted under a limit.
mkdir -p conversion/disk
(cd conversion && exec "$vexa" -T 1 -m 8Gi -p disk -o pi.txt $digits) > conversion-first.out 2>&1 &
pid=$!
while ! grep -q "Base conversion" conversion-first.out 2>/dev/null; do
  kill -0 $pid 2>/dev/null || fail "the run ended before its conversion"
  sleep 0.02
done
kill -KILL $pid
wait $pid 2>/dev/null || true
state=$(newest_state conversion/disk)
[ -n "$state" ] || fail "conversion: no checkpoint"
aim "Base conversion|fft" $((base + 23400)) conversion -T 1 -p disk -o pi.txt restart "disk/$(basename "$state")"
[ -f "$state" ] || fail "conversion: the checkpoint was removed"

# Every stage named here was reached by one of the limits.
for want in "Binary Splitting|sieve" "Binary Splitting|fft" "Binary Splitting|ntt" \
            "Division|ntt" "Final multiplication|ntt" "Final multiplication|fft" \
            "Base conversion|fft"; do
  printf '%s\n' "${reached[@]}" | grep -Fxq "$want" \
    || fail "no limit failed in: $want (reached: ${reached[*]})"
done
echo "ok"
