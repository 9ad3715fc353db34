# shellcheck shell=bash
# Shared by the tests of the scale-out scripts (sourced).

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# SHA-256 of "3" followed by the first N digits of pi, from the project's
# table of reference hashes (computed by GMP- and FLINT-based programs).
pi_sha256() {
  case $1 in
    100000) echo 79b862cc31ceb97bb3c39d05ae74664c99f0ff7670b3e08a4b21a31ef84d7711 ;;
    1000000) echo 130203eb055a962b8441af76c22b75627ec18c672a485904e567f59251e8ee18 ;;
    10000000) echo ae9c137083802006c204e6683c28c6727a862103d703b5e0d79a22ddaa201999 ;;
    *) fail "no reference hash for $1 digits" ;;
  esac
}

# The first N digits of the bin result OUTPUT, read back with vexadump, must
# be pi's.
check_pi_digits() {
  local vexadump=$1 output=$2 n=$3 got
  got=$({ printf 3; "$vexadump" "$output" 10 1 "$n" | tr -d ' \n'; } | sha256sum | cut -d' ' -f1)
  [ "$got" = "$(pi_sha256 "$n")" ] || fail "$output: the first $n digits are not those of pi"
}

# Writes DIR/vexa, a stand-in for VEXA that kills the first process of the
# tasks later appended to DIR/kill.conf as "task INDEX OP COUNT MATCH"
# (see kill_task.sh).
make_killer() {
  local dir=$1 vexa=$2 faultinject=$3 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  mkdir -p "$dir/marks"
  printf 'vexa %s\nfaultinject %s\nmarks %s\n' "$vexa" "$faultinject" "$dir/marks" >"$dir/kill.conf"
  printf '#!/usr/bin/env bash\nexec bash %q %q "$@"\n' "$here/kill_task.sh" "$dir/kill.conf" >"$dir/vexa"
  chmod +x "$dir/vexa"
}

# After a finished run in WORK of TASKS tasks in which each HOLD ("INDEX OP
# COUNT MATCH FROM") had its first process killed: every killed task was
# run exactly twice, its second process restarting from the split's own
# task file (FROM = task) or from a checkpoint its first process wrote
# (FROM = run); every other task ran once; nothing but the logs is left.
check_task_runs() {
  local work=$1 marks=$2 tasks=$3
  shift 3
  local -A from=()
  local hold i where log starts
  for hold in "$@"; do
    read -r i _ _ _ where <<<"$hold"
    from[$i]=$where
  done
  for ((i = 0; i < tasks; i++)); do
    log=$work/logs/task-$i.log
    [ -f "$log" ] || fail "task $i left no log"
    mapfile -t starts < <(sed -n 's/^== .*: restart from //p' "$log")
    if [ -z "${from[$i]+x}" ]; then
      [ "${#starts[@]}" -eq 1 ] || fail "task $i ran ${#starts[@]} times, not once"
      continue
    fi
    [ "$(cat "$marks/task-$i")" = killed ] ||
      fail "task $i: its first process was not killed ($(cat "$marks/task-$i"))"
    grep -qx '== exit status 137' "$log" || fail "task $i: no SIGKILL status in $log"
    [ "${#starts[@]}" -eq 2 ] || fail "task $i ran ${#starts[@]} times, not twice"
    case ${from[$i]} in
      task) [[ ${starts[1]} =~ /task-$i/[0-9]+-state[0-9]+$ ]] ;;
      run) [[ ${starts[1]} =~ /task-$i/run\.[^/]+/[0-9]+-state[0-9]+$ ]] ;;
    esac || fail "task $i: the retry started from ${starts[1]}, not from its ${from[$i]} checkpoint"
  done
  [ "$(ls -A "$work")" = logs ] || fail "left in $work: $(ls -A "$work" | tr '\n' ' ')"
}
