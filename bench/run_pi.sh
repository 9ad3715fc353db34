#!/bin/bash
# End-to-end speed of vexa against two peers: pi to N digits, written to a
# file as decimal text, by vexa, by bench/gmp_chudnovsky.c (GMP, Chudnovsky
# binary splitting) and by bench/mpfr_pi.c (mpfr_const_pi + mpfr_get_str).
# Every program converts to decimal and writes the digits, so the timed work
# is the same.  The three outputs must agree on the first N fractional digits.
#
#   bench/run_pi.sh [N ...]        (default: 100000 1000000)
#
# Wall times come from date around each run; CPU time (user+sys) and peak RSS
# from GNU time.  VEXA_BENCH_BUILD overrides the build directory, VEXA_ARGS
# adds options to the vexa command line (e.g. VEXA_ARGS="-T 2").
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_BUILD:-$root/build-bench}
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(100000 1000000)
for n in "${sizes[@]}"; do
  case $n in
    ''|*[!0-9]*|0) echo "run_pi.sh: bad digit count '$n'" >&2; exit 1 ;;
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
# vexa may not build or may not run yet; its column then reads n/a.
if ! cmake --build "$build" -j2 --target vexa >/dev/null 2>&1; then
  echo "run_pi.sh: vexa did not build; its column is n/a" >&2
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
  wall_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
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

ratio() {
  case "$1$2" in *n/a*) echo n/a; return ;; esac
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

rows=()
status=0
for n in "${sizes[@]}"; do
  rm -f "$tmp"/*.txt "$tmp"/*.dig
  note=""

  if [ -x "$build/bin/vexa" ] &&
     run vexa "$build/bin/vexa" ${VEXA_ARGS:-} -o "$tmp/vexa.txt" "$n"; then
    v_wall=$wall_s; v_cpu=$cpu_s; v_rss=$rss_mib
  else
    v_wall=n/a; v_cpu=n/a; v_rss=n/a
    if [ -f "$tmp/vexa.log" ]; then
      echo "N=$n: vexa failed: $(tail -n 1 "$tmp/vexa.log" | tr '\r' '\n' | tail -n 1)" >&2
    fi
  fi
  run gmp "$build/bin/gmp_chudnovsky" -o "$tmp/gmp.txt" "$n" ||
    { echo "N=$n: gmp_chudnovsky failed" >&2; cat "$tmp/gmp.log" >&2; exit 1; }
  g_wall=$wall_s; g_cpu=$cpu_s; g_rss=$rss_mib
  run mpfr "$build/bin/mpfr_pi" -o "$tmp/mpfr.txt" "$n" ||
    { echo "N=$n: mpfr_pi failed" >&2; cat "$tmp/mpfr.log" >&2; exit 1; }
  m_wall=$wall_s; m_cpu=$cpu_s; m_rss=$rss_mib

  # Agreement of the first N fractional digits.
  fraction "$tmp/gmp.txt" "$n" "$tmp/gmp.dig" || exit 1
  fraction "$tmp/mpfr.txt" "$n" "$tmp/mpfr.dig" || exit 1
  if ! cmp -s "$tmp/gmp.dig" "$tmp/mpfr.dig"; then
    echo "N=$n: GMP and MPFR digits differ: $(cmp "$tmp/gmp.dig" "$tmp/mpfr.dig")" >&2
    exit 1
  fi
  if [ "$v_wall" != n/a ]; then
    if ! fraction "$tmp/vexa.txt" "$n" "$tmp/vexa.dig"; then
      note="vexa output unreadable"; status=1
    elif ! cmp -s "$tmp/vexa.dig" "$tmp/gmp.dig"; then
      pos=$(cmp "$tmp/vexa.dig" "$tmp/gmp.dig" | awk '{ print $5 }' | tr -d ,)
      note="vexa WRONG from fractional digit $pos"; status=1
    else
      note="digits agree"
    fi
  else
    note="peers agree; vexa n/a"
  fi

  rows+=("$(printf '%10s %9s %9s %9s %9s %9s   %s' "$n" "$v_wall" "$g_wall" "$m_wall" \
            "$(ratio "$v_wall" "$g_wall")" "$(ratio "$v_wall" "$m_wall")" "$note")")
  rows2+=("$(printf '%10s %9s %9s %9s %9s %9s %9s %9s %9s' "$n" "$v_cpu" "$g_cpu" "$m_cpu" \
            "$(ratio "$v_cpu" "$g_cpu")" "$(ratio "$v_cpu" "$m_cpu")" "$v_rss" "$g_rss" "$m_rss")")
done

echo "Wall time in seconds (digits computed, converted and written):"
printf '%10s %9s %9s %9s %9s %9s   %s\n' N "vexa s" "GMP s" "MPFR s" vexa/GMP vexa/MPFR check
printf '%s\n' "${rows[@]}"
if [ $have_gnu_time = 1 ]; then
  echo
  echo "CPU time (user+sys, seconds) and peak RSS (MiB):"
  printf '%10s %9s %9s %9s %9s %9s %9s %9s %9s\n' N "vexa cpu" "GMP cpu" "MPFR cpu" \
         vexa/GMP vexa/MPFR "vexa MiB" "GMP MiB" "MPFR MiB"
  printf '%s\n' "${rows2[@]}"
fi
exit $status
