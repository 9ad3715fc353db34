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
# First an uninterrupted run measures when each stage begins and how long it
# lasts (binary splitting counted from its first checkpoint: without one
# there is nothing to resume).  Trial i starts a fresh run, waits until it
# reaches stage i mod (number of stages) and kills it at a random fraction
# of that stage's length later, so the kills fall on every stage from binary
# splitting to the result's output whatever the machine's load.  It then
# restarts from the newest checkpoint (the largest duration, should a kill
# have left two), once, to the end.  A trial passes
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

STAGES='^(Binary Splitting|Compute P, Q|Division|Sqrt|Final multiplication|Base conversion|Writing result to)'
# How many stage lines FILE holds.
stages_seen() {
  if [ -f "$1" ]; then tr '\r' '\n' <"$1" | grep -cE "$STAGES"; else echo 0; fi
}

# The uninterrupted run: when each stage begins (binary splitting: when its
# first checkpoint appears) and when the run ends.
cal=$work/calibrate
rm -rf "$cal"
mkdir -p "$cal"
start=$(now)
(cd "$cal" && exec "${line[@]}" "$vexa" "${args[@]}" "$digits" >out.txt 2>err.txt) &
pid=$!
first="" seen=0 begins=()
while kill -0 "$pid" 2>/dev/null; do
  [ -z "$first" ] && [ -n "$(states "$cal")" ] && first=$(since "$start")
  c=$(stages_seen "$cal/out.txt")
  while [ "$seen" -lt "$c" ]; do begins+=("$(since "$start")"); seen=$((seen + 1)); done
  sleep 0.005
done
wait "$pid"
rc=$?
total=$(since "$start")
c=$(stages_seen "$cal/out.txt")
while [ "$seen" -lt "$c" ]; do begins+=("$total"); seen=$((seen + 1)); done
mapfile -t names < <(tr '\r' '\n' <"$cal/out.txt" | grep -E "$STAGES" | sed "s/ to '.*//")
if [ $rc -ne 0 ] || [ -z "$first" ] || ! digits_ok "$cal" || [ ${#names[@]} -ne ${#begins[@]} ]; then
  echo "the uninterrupted run failed (status $rc, first checkpoint '${first}')" >&2
  exit 1
fi
begins[0]=$first
nstages=${#names[@]}
echo "uninterrupted: first checkpoint after ${first} s, done after ${total} s; stages:"
for ((j = 0; j < nstages; j++)); do
  end=$total
  [ $((j + 1)) -lt "$nstages" ] && end=${begins[j + 1]}
  lens[j]=$(awk -v a="${begins[j]}" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  printf '  %-22s from %6.3f s for %6.3f s\n' "${names[j]}" "${begins[j]}" "${lens[j]}"
done
rm -rf "$cal"

# Trial i kills in stage i mod (number of stages), at a random fraction of
# the stage's length after the run reached it (binary splitting: after its
# first checkpoint), so that every stage is hit whatever the machine's load.
passed=0 left_total=0 early=0
declare -A by_stage=()
for ((i = 0; i < kills; i++)); do
  j=$((i % nstages))
  frac=$(awk -v u="$RANDOM" 'BEGIN { printf "%.4f", u / 32768 }')
  dir=$work/trial-$i
  for attempt in 1 2 3; do
    rm -rf "$dir"
    mkdir -p "$dir"
    start=$(now)
    (cd "$dir" && exec "${line[@]}" "$vexa" "${args[@]}" "$digits" >killed.out 2>killed.err) &
    pid=$!
    if [ "${names[j]}" = "Writing result" ]; then
      # Written in a few milliseconds, less than polling the log takes:
      # once the stage two before it runs, spin (builtins only) until the
      # result's temporary file appears and kill at once.
      while kill -0 "$pid" 2>/dev/null && [ "$(stages_seen "$dir/killed.out")" -lt $((j - 1)) ]; do
        sleep 0.001
      done
      while kill -0 "$pid" 2>/dev/null && ! compgen -G "$dir/pi.txt.*.tmp" >/dev/null; do :; done
    else
      # Reach the stage (and a checkpoint), then wait the chosen fraction.
      while kill -0 "$pid" 2>/dev/null && { [ "$(stages_seen "$dir/killed.out")" -le "$j" ] || [ -z "$(states "$dir")" ]; }; do
        sleep 0.001
      done
      reached=$(now)
      wait_s=$(awk -v f="$frac" -v l="${lens[j]}" 'BEGIN { printf "%.4f", f * l }')
      while kill -0 "$pid" 2>/dev/null && less "$(since "$reached")" "$wait_s"; do sleep 0.002; done
    fi
    t=$(since "$start")
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    st=$?
    [ $st -eq 137 ] && break
    # The run ended before the kill: aim earlier in the stage, at last at
    # its very beginning.
    frac=$(awk -v f="$frac" -v a="$attempt" 'BEGIN { printf "%.4f", a == 2 ? 0 : f / 4 }')
  done
  stage=$(stage_of "$dir/killed.out")
  stage=${stage:-?}
  ckpt=$(newest "$dir")
  ck_stage=$( [ -n "$ckpt" ] && sed -n 's/^pi_state=//p' "$dir/$ckpt" | head -1)
  verdict=FAIL detail=""
  if [ $st -ne 137 ]; then
    detail="the run was never killed (status $st)"
  elif [ -z "$ckpt" ] && digits_ok "$dir" && [ -z "$(find "$dir/work" -mindepth 1 2>/dev/null)" ]; then
    # Killed after it had written the result and removed its checkpoint.
    verdict=ok detail="(the run had finished its work)"
    early=$((early + 1))
    passed=$((passed + 1))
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
    "$i" "$t" "'$stage'" "${ckpt#work/}" "${ck_stage:--}" "$verdict" "$detail"
  [ "$verdict" = ok ] && [ $keep -eq 0 ] && rm -rf "$dir"
done

echo "kills by stage:"
for s in "${!by_stage[@]}"; do printf '  %-22s %d\n' "$s" "${by_stage[$s]}"; done | sort
echo "resumed runs correct: $passed/$kills ($early killed after the result was complete); files left in the disk directories: $left_total"
if [ "$passed" -eq "$kills" ]; then
  [ $keep -eq 0 ] && rm -rf "$work"
  exit 0
fi
echo "kept $work" >&2
exit 1
