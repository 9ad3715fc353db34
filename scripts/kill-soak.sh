#!/usr/bin/env bash
# Kill soak: a disk computation killed with SIGKILL at random moments and
# resumed from its newest checkpoint each time, the digits checked against
# MPFR's and the disk directory checked to be empty at the end.
#
# usage: kill-soak.sh [-n KILLS] [-d DIGITS] [-m MEM] [-T THREADS] [-s SEED]
#                     [-w DIR] [-k] VEXA MPFR_PI
#   VEXA      the program
#   MPFR_PI   prints the first N decimals of pi (tests/tools/mpfr_pi.cpp)
#   -n KILLS  kills, one a trial (20)
#   -d DIGITS digits (3000000); -m MEM the RAM budget (2M: disk levels and
#             the disk NTT); -T THREADS (2)
#   -s SEED   of the random kill moments ($RANDOM)
#   -w DIR    where the trials run (a new temporary directory, removed when
#             every trial passed unless -k)
#
# First an uninterrupted run measures when the first checkpoint appears and
# when the run ends.  The span between is cut into KILLS equal windows;
# trial i starts a fresh run and kills it at a random moment of window i
# (never before its first checkpoint exists: without one there is nothing
# to resume), so the kills fall on every stage from binary splitting to the
# result's output.  It then restarts from the newest checkpoint (the largest
# duration, should a kill have left two), once, to the end.  A trial passes
# when that run ends with status 0, its digits equal MPFR's and neither the
# disk directory nor the result's directory holds anything but the result.
# Prints a line per trial and the figures; status 0 when every trial passed.
set -u

kills=20 digits=3000000 mem=2M threads=2 seed=$RANDOM work="" keep=0
while getopts n:d:m:T:s:w:k opt; do
  case $opt in
    n) kills=$OPTARG ;;
    d) digits=$OPTARG ;;
    m) mem=$OPTARG ;;
    T) threads=$OPTARG ;;
    s) seed=$OPTARG ;;
    w) work=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n '2,/^set -u/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 2 ] || { echo "usage: kill-soak.sh [options] VEXA MPFR_PI" >&2; exit 2; }
vexa=$(realpath "$1") mpfr_pi=$(realpath "$2")
RANDOM=$seed
if [ -z "$work" ]; then work=$(mktemp -d "${TMPDIR:-/tmp}/kill-soak.XXXXXX"); fi
mkdir -p "$work"
work=$(realpath "$work")
args=(-T "$threads" -m "$mem" -p work -o pi.txt)
# Line-buffered output, so that a killed run's log shows the stage it was in.
line=()
command -v stdbuf >/dev/null && line=(stdbuf -oL)

now() { date +%s.%N; }
# Seconds from $1 to now.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
# 0 when $1 < $2 (decimal seconds).
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

states() { find "$1/work" -maxdepth 1 -name '*-state*' ! -name '*.tmp' 2>/dev/null; }

# The checkpoint of DIR with the largest duration.
newest() {
  local f d best="" best_d=-1
  while IFS= read -r f; do
    d=$(sed -n 's/^duration=//p' "$f" | head -1)
    [ -n "$d" ] || continue
    if less "$best_d" "$d"; then best=$f best_d=$d; fi
  done < <(states "$1")
  [ -n "$best" ] && printf '%s\n' "${best#$1/}"
}

# The last stage line a run printed.
stage_of() {
  tr '\r' '\n' <"$1" | grep -E '^(Binary Splitting|Compute P, Q|Division|Sqrt|Final multiplication|Base conversion|Base conversion check|Writing result to)' |
    tail -1 | sed "s/ to '.*//"
}

# 0 when DIR/pi.txt holds the reference's digits.
digits_ok() {
  local f=$1/pi.txt
  [ -f "$f" ] || return 1
  # "0.0000000000000000003" + fraction + "e+19"
  cmp -s <(sed -e 's/^0\.0000000000000000003//' -e 's/e+19$//' "$f" | head -c "$digits") \
         <(head -c "$digits" "$work/ref.txt")
}

echo "kill soak: $kills kills, $digits digits, -m $mem -T $threads, seed $seed, in $work"
"$mpfr_pi" "$digits" >"$work/ref.txt" || { echo "no reference digits" >&2; exit 1; }

# The uninterrupted run: when the first checkpoint appears, when it ends.
cal=$work/calibrate
rm -rf "$cal"
mkdir -p "$cal"
start=$(now)
(cd "$cal" && exec "$vexa" "${args[@]}" "$digits" >out.txt 2>err.txt) &
pid=$!
first=""
while kill -0 "$pid" 2>/dev/null; do
  [ -z "$first" ] && [ -n "$(states "$cal")" ] && first=$(since "$start")
  sleep 0.01
done
wait "$pid"
rc=$?
total=$(since "$start")
if [ $rc -ne 0 ] || [ -z "$first" ] || ! digits_ok "$cal"; then
  echo "the uninterrupted run failed (status $rc, first checkpoint '${first}')" >&2
  exit 1
fi
echo "uninterrupted: first checkpoint after ${first} s, done after ${total} s"
rm -rf "$cal"

passed=0 left_total=0
declare -A by_stage=()
for ((i = 0; i < kills; i++)); do
  t=$(awk -v f="$first" -v T="$total" -v i="$i" -v k="$kills" -v u="$RANDOM" \
        'BEGIN { printf "%.3f", f + (T - f) * (i + u / 32768) / k }')
  dir=$work/trial-$i
  for attempt in 1 2 3; do
    rm -rf "$dir"
    mkdir -p "$dir"
    start=$(now)
    (cd "$dir" && exec "${line[@]}" "$vexa" "${args[@]}" "$digits" >killed.out 2>killed.err) &
    pid=$!
    # Wait for the moment, and for a checkpoint to resume from.
    while kill -0 "$pid" 2>/dev/null && { less "$(since "$start")" "$t" || [ -z "$(states "$dir")" ]; }; do
      sleep 0.005
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    st=$?
    [ $st -eq 137 ] && break
    # The run ended before the kill (the machine ran faster this time):
    # aim earlier.
    t=$(awk -v t="$t" 'BEGIN { printf "%.3f", t * 0.8 }')
  done
  stage=$(stage_of "$dir/killed.out")
  stage=${stage:-?}
  ckpt=$(newest "$dir")
  ck_stage=$( [ -n "$ckpt" ] && sed -n 's/^pi_state=//p' "$dir/$ckpt" | head -1)
  verdict=FAIL detail=""
  if [ $st -ne 137 ]; then
    detail="the run was never killed (status $st)"
  elif [ -z "$ckpt" ]; then
    detail="no checkpoint to resume from"
  else
    (cd "$dir" && "$vexa" "${args[@]}" restart "$ckpt" >resumed.out 2>resumed.err)
    rc=$?
    left=$(find "$dir/work" -mindepth 1 2>/dev/null | wc -l)
    extra=$(find "$dir" -maxdepth 1 -name 'pi.txt.*' | wc -l)
    left_total=$((left_total + left + extra))
    if [ $rc -ne 0 ]; then
      detail="restart status $rc: $(head -c 300 "$dir/resumed.err")"
    elif ! digits_ok "$dir"; then
      detail="wrong digits"
    elif [ "$left" -ne 0 ] || [ "$extra" -ne 0 ]; then
      detail="files left: $(find "$dir/work" "$dir" -maxdepth 1 -mindepth 1 ! -name '*.out' ! -name '*.err' ! -name pi.txt ! -name work | tr '\n' ' ')"
    else
      verdict=ok
      passed=$((passed + 1))
    fi
  fi
  by_stage[$stage]=$(( ${by_stage[$stage]:-0} + 1 ))
  printf 'trial %2d: killed at %6.3f s in %-22s resumed from %-18s (stage %s) %s %s\n' \
    "$i" "$t" "'$stage'" "${ckpt#work/}" "${ck_stage:-?}" "$verdict" "$detail"
  [ "$verdict" = ok ] && [ $keep -eq 0 ] && rm -rf "$dir"
done

echo "kills by stage:"
for s in "${!by_stage[@]}"; do printf '  %-22s %d\n' "$s" "${by_stage[$s]}"; done | sort
echo "resumed runs correct: $passed/$kills; files left in the disk directories: $left_total"
if [ "$passed" -eq "$kills" ]; then
  [ $keep -eq 0 ] && rm -rf "$work"
  exit 0
fi
echo "kept $work" >&2
exit 1
