#!/usr/bin/env bash
# Stands in for vexa in the tests of the scale-out scripts.  It runs the
# real vexa, except for the first process of each task named in CONFIG:
# that one is held by the fault injector at a chosen file operation and
# killed there with SIGKILL, as a crash or a lost host would end it.
#   kill_task.sh CONFIG VEXA_ARGUMENT ...
# CONFIG lines: "vexa PATH", "faultinject PATH", "marks DIR", and per task
# "task INDEX OPERATION COUNT MATCH" (VEXA_FAULT_OP, _NTH and _MATCH of
# tests/support/faultinject.c).  DIR/task-INDEX records "killed", or "not
# held" when the process ended before it reached that operation.
set -euo pipefail

conf=$1
shift
vexa="" fault="" marks=""
declare -A plan=()
while read -r key rest; do
  case $key in
    vexa) vexa=$rest ;;
    faultinject) fault=$rest ;;
    marks) marks=$rest ;;
    task) plan[${rest%% *}]=${rest#* } ;;
  esac
done <"$conf"

# The task is known by its disk directory, DIR/task-INDEX/run.XXXXXX.
rundir="" prev=""
for a in "$@"; do
  [ "$prev" = "-p" ] && rundir=$a
  prev=$a
done
task=""
[[ $rundir =~ /task-([0-9]+)/run\.[^/]+$ ]] && task=${BASH_REMATCH[1]}
if [ -z "$task" ] || [ -z "${plan[$task]+x}" ] || [ -e "$marks/task-$task" ]; then
  exec "$vexa" "$@"
fi

read -r op nth match <<<"${plan[$task]}"
held=$marks/task-$task.held
echo started >"$marks/task-$task"
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=$fault \
  VEXA_FAULT_OP=$op VEXA_FAULT_NTH=$nth VEXA_FAULT_MATCH=$match \
  VEXA_FAULT_STALL=1 VEXA_FAULT_STALL_MARK=$held "$vexa" "$@" &
pid=$!
# The process blocks for good once held; until then it may only end on its
# own (a zombie, since it is not waited for yet), which the test reports.
state=R
while [ ! -e "$held" ] && [ "$state" != Z ]; do
  sleep 0.02
  read -r _ _ state _ <"/proc/$pid/stat" || state=Z
done
if [ -e "$held" ]; then
  kill -KILL "$pid"
  echo killed >"$marks/task-$task"
else
  echo "not held" >"$marks/task-$task"
fi
status=0
wait "$pid" || status=$?
exit "$status"
