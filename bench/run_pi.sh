#!/bin/bash
# End-to-end speed of vexa against two peers: pi to N digits, written to a
# file as decimal text, by vexa on one and on two threads, by
# bench/gmp_chudnovsky.c (GMP, Chudnovsky binary splitting) and by
# bench/mpfr_pi.c (mpfr_const_pi + mpfr_get_str).  Every program converts to
# decimal and writes the digits, so the timed work is the same.
#
#   bench/run_pi.sh [N ...]        (default: 100000 1000000)
#
# Checks: the first N fractional digits of every output agree with the
# reference hash of shared/pi-sha256.txt when N is listed there, and with
# each other in any case.  Prints wall time, CPU time (user+sys) and peak
# RSS of each run, the ratios vexa/peer and the -T 1 / -T 2 speed-up, then
# vexa's per-stage times (its "time =" lines).
#
# Settings (environment):
#   VEXA_BENCH_BUILD  build directory (default build-bench/)
#   VEXA_THREADS      vexa thread counts to run (default "1 2")
#   VEXA_PEERS        peers to run (default "gmp mpfr"; "" for none)
#   VEXA_ARGS         extra vexa options (e.g. "-m 2Gi")
#   PI_SHA256         reference hash file (default ../shared/pi-sha256.txt)
#   VEXA_BENCH_REPEAT rounds (default 1): every program runs once a round,
#                     in turn, and its best wall time (with that run's CPU
#                     time and stages) and largest peak are reported.  On a
#                     shared machine this keeps one slow run from deciding
#                     a ratio.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_BUILD:-$root/build-bench}
threads=(${VEXA_THREADS-1 2})
peers=(${VEXA_PEERS-gmp mpfr})
hashes=${PI_SHA256:-$root/../shared/pi-sha256.txt}
repeat=${VEXA_BENCH_REPEAT:-1}
case $repeat in
  ''|*[!0-9]*|0) echo "run_pi.sh: bad VEXA_BENCH_REPEAT '$repeat'" >&2; exit 1 ;;
esac
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(100000 1000000)
for n in "${sizes[@]}"; do
  case $n in
    ''|*[!0-9]*|0) echo "run_pi.sh: bad digit count '$n'" >&2; exit 1 ;;
  esac
done
for t in "${threads[@]}"; do
  case $t in
    1|2|4|8|16|32|64) ;;
    *) echo "run_pi.sh: bad thread count '$t'" >&2; exit 1 ;;
  esac
done
for p in "${peers[@]}"; do
  case $p in
    gmp|mpfr) ;;
    *) echo "run_pi.sh: unknown peer '$p'" >&2; exit 1 ;;
  esac
done

if [ ! -x /usr/bin/time ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  apt-get install -y time >/dev/null 2>&1
fi
have_gnu_time=0
[ -x /usr/bin/time ] && have_gnu_time=1

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXA_BENCH=ON \
      -DVEXA_TESTS=OFF >/dev/null || exit 1
cmake --build "$build" -j2 --target gmp_chudnovsky mpfr_pi >/dev/null || exit 1
# vexa may not build or may not run; its columns then read n/a.
if ! cmake --build "$build" -j2 --target vexa >/dev/null 2>&1; then
  echo "run_pi.sh: vexa did not build; its columns are n/a" >&2
  rm -f "$build/bin/vexa"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vexa-pi.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT

# run NAME CMD...: runs CMD in $tmp (output to $tmp/NAME.log) and sets
# wall_s, cpu_s, rss_mib ("n/a" on failure).  Returns CMD's status.
run() {
  local name=$1; shift
  local t0 t1 rc
  wall_s=n/a; cpu_s=n/a; rss_mib=n/a
  t0=$(date +%s.%N)
  if [ $have_gnu_time = 1 ]; then
    (cd "$tmp" && /usr/bin/time -f '%M %U %S' -o "$tmp/$name.time" "$@" \
       >"$tmp/$name.log" 2>&1)
  else
    (cd "$tmp" && "$@" >"$tmp/$name.log" 2>&1)
  fi
  rc=$?
  t1=$(date +%s.%N)
  [ $rc -eq 0 ] || return $rc
  wall_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  if [ $have_gnu_time = 1 ]; then
    read -r kib usr sys < <(tail -n 1 "$tmp/$name.time")
    cpu_s=$(awk -v u="$usr" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    rss_mib=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')
  fi
  return 0
}

# fraction FILE N OUT: writes the first N fractional digits of the pi in FILE
# to OUT.  Understands "3.1415..." and vexa's "0.000000000000000000314...e+19"
# (value 0.mantissa times 10^19: the 18 zeros and the '3' are the integer
# part).  Whitespace inside the digits is ignored.
fraction() {
  local file=$1 n=$2 out=$3 head skip
  head=$(tr -d ' \t\r\n' <"$file" | head -c 32)
  case $head in
    3.*) skip=2 ;;
    0.0000000000000000003*) skip=21 ;;
    *) echo "unrecognised start '${head:0:24}' in $(basename "$file")" >&2
       return 1 ;;
  esac
  tr -d ' \t\r\n' <"$file" | tail -c +$((skip + 1)) | head -c "$n" >"$out"
  if [ "$(wc -c <"$out")" -ne "$n" ] || LC_ALL=C grep -q '[^0-9]' "$out"; then
    echo "fewer than $n fractional digits in $(basename "$file")" >&2
    return 1
  fi
}

# The reference hash of "3" and the first N digits, or nothing.
ref_hash() {
  [ -f "$hashes" ] && awk -v n="$1" '$1 == n { print $2 }' "$hashes"
}

digest() {
  { printf 3; cat "$1"; } | sha256sum | awk '{ print $1 }'
}

ratio() {
  case "$1$2" in *n/a*) echo n/a; return ;; esac
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

# " T1/gmp=0.47 ..." for every vexa run against every peer, from the
# associative array named by $1 (wall or rss).
peer_ratios() {
  local -n col=$1
  local t p out=""
  for t in "${threads[@]}"; do
    for p in "${peers[@]}"; do
      out+=" T$t/$p=$(ratio "${col[vexa-T$t]:-n/a}" "${col[$p]:-n/a}")"
    done
  done
  printf '%s' "$out"
}

# Per-stage times of a vexa log: "Stage=seconds ..." on one line.
stages() {
  tr '\r' '\n' <"$1" | awk '
    /^[A-Z][A-Za-z ,]*$/ { stage = $0 }
    /^  time = / { gsub(/ /, "", stage); printf "%s=%s ", stage, $3 }
    /^Total time \(base 10 result\)/ { printf "Total=%s", $(NF-1) }'
}

names=()
for t in "${threads[@]}"; do names+=("vexa-T$t"); done
names+=("${peers[@]}")

status=0
report=()
stage_rows=()
for n in "${sizes[@]}"; do
  rm -f "$tmp"/*.txt "$tmp"/*.dig
  want=$(ref_hash "$n")
  declare -A wall=() cpu=() rss=() check=() stage_of=()
  first_dig=""
  for round in $(seq "$repeat"); do
  for name in "${names[@]}"; do
    case ${check[$name]:-} in FAILED*|unreadable|WRONG*|DIFFERS*|"not built") continue ;; esac
    case $name in
      vexa-T*)
        [ -x "$build/bin/vexa" ] || { check[$name]="not built"; continue; }
        cmd=("$build/bin/vexa" -T "${name#vexa-T}" ${VEXA_ARGS:-} -o "$tmp/$name.txt" "$n") ;;
      gmp) cmd=("$build/bin/gmp_chudnovsky" -o "$tmp/$name.txt" "$n") ;;
      mpfr) cmd=("$build/bin/mpfr_pi" -o "$tmp/$name.txt" "$n") ;;
    esac
    if ! run "$name" "${cmd[@]}"; then
      check[$name]="FAILED: $(tail -n 1 "$tmp/$name.log" | tr '\r' '\n' | tail -n 1)"
      wall[$name]=n/a; cpu[$name]=n/a; rss[$name]=n/a; status=1
      continue
    fi
    # Best wall time over the rounds (with that run's CPU time and stages);
    # the largest peak of all of them.
    if [ -z "${wall[$name]:-}" ] || awk -v a="$wall_s" -v b="${wall[$name]}" 'BEGIN { exit !(a < b) }'; then
      wall[$name]=$wall_s; cpu[$name]=$cpu_s
      case $name in
        vexa-T*) stage_of[$name]=$(stages "$tmp/$name.log") ;;
      esac
    fi
    if [ -z "${rss[$name]:-}" ] || awk -v a="$rss_mib" -v b="${rss[$name]}" 'BEGIN { exit !(a > b) }'; then
      rss[$name]=$rss_mib
    fi
    if [ "$round" -gt 1 ]; then
      rm -f "$tmp/$name.txt"
      continue
    fi
    if ! fraction "$tmp/$name.txt" "$n" "$tmp/$name.dig"; then
      check[$name]="unreadable"; status=1; continue
    fi
    if [ -n "$want" ]; then
      if [ "$(digest "$tmp/$name.dig")" = "$want" ]; then
        check[$name]="hash ok"
      else
        check[$name]="WRONG (hash)"; status=1
      fi
    elif [ -z "$first_dig" ]; then
      first_dig="$tmp/$name.dig"; check[$name]="reference"
    elif cmp -s "$tmp/$name.dig" "$first_dig"; then
      check[$name]="agrees"
    else
      pos=$(cmp "$tmp/$name.dig" "$first_dig" | awk '{ print $5 }' | tr -d ,)
      check[$name]="DIFFERS from digit $pos"; status=1
    fi
    rm -f "$tmp/$name.txt"
  done
  done
  for name in "${names[@]}"; do
    case $name in
      vexa-T*)
        [ -n "${stage_of[$name]:-}" ] &&
          stage_rows+=("$(printf '%10s %-8s %s' "$n" "${name#vexa-}" "${stage_of[$name]}")") ;;
    esac
  done

  report+=("N = $n$( [ -n "$want" ] && echo ' (checked against the reference hash)')$( [ "$repeat" -gt 1 ] && echo ", best wall of $repeat interleaved rounds, largest peak")")
  report+=("$(printf '  %-8s %9s %9s %9s  %s' run "wall s" "cpu s" "peak MiB" check)")
  for name in "${names[@]}"; do
    report+=("$(printf '  %-8s %9s %9s %9s  %s' "$name" "${wall[$name]:-n/a}" \
               "${cpu[$name]:-n/a}" "${rss[$name]:-n/a}" "${check[$name]:-}")")
  done
  line="  ratios (wall):$(peer_ratios wall)"
  if [ ${#threads[@]} -ge 2 ]; then
    a=${threads[0]}; b=${threads[${#threads[@]}-1]}
    line+="  speed-up T$b vs T$a=$(ratio "${wall[vexa-T$a]:-n/a}" "${wall[vexa-T$b]:-n/a}")"
  fi
  report+=("$line")
  report+=("  ratios (peak memory):$(peer_ratios rss)")
  unset wall cpu rss check
done

printf '%s\n' "${report[@]}"
if [ ${#stage_rows[@]} -gt 0 ]; then
  echo
  echo "vexa stage times (seconds):"
  printf '%s\n' "${stage_rows[@]}"
fi
exit $status
