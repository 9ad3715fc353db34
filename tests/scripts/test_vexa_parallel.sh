#!/usr/bin/env bash
# scripts/vexa-parallel.sh runs the tasks of a split with GNU parallel, two
# at once; the first process of some tasks is killed with SIGKILL mid-run
# (while it writes its numbers, or one of its checkpoints), the task must be
# run again from its newest complete checkpoint, and the merged digits must
# be pi's.
#   test_vexa_parallel.sh VEXA VEXADUMP FAULTINJECT TMPROOT
# Exit status 77: skipped (GNU parallel missing and not installable).
set -euo pipefail

vexa=$1 vexadump=$2 faultinject=$3 tmproot=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/scaleout_util.sh"

if ! command -v parallel >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: GNU parallel is not installed (apt-get install parallel)"
    exit 77
  fi
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq parallel >/dev/null
fi

mkdir -p "$tmproot"
tmp=$(mktemp -d "$tmproot/vexa-parallel.XXXXXX")
trap 'status=$?; if [ "$status" -eq 0 ]; then rm -rf "$tmp"; else echo "kept $tmp" >&2; fi' EXIT

# Each case: tasks, then the holds "INDEX OP COUNT MATCH FROM".  With 8
# tasks of 10^6 digits a task takes no checkpoint before its finished one:
# task 2 is killed while it saves its numbers, task 5 while it writes its
# finished checkpoint (which stays incomplete).  With 2, each task takes
# checkpoints on the way (-m 1M puts its upper merges on disk): task 0 is
# killed while it writes its second one, task 1 after its first one is
# complete but before the split's task file is deleted (two complete
# checkpoints; the newer one counts).
cases=(
  "8|2 write 3 -mpt task|5 write 1 -state task"
  "2|0 write 2 -state run|1 unlink 1 -state run"
)
for c in "${cases[@]}"; do
  IFS='|' read -r -a parts <<<"$c"
  tasks=${parts[0]}
  holds=("${parts[@]:1}")
  dir=$tmp/$tasks-tasks
  mkdir -p "$dir"
  make_killer "$dir" "$vexa" "$faultinject"
  for h in "${holds[@]}"; do
    read -r i op nth match _ <<<"$h"
    echo "task $i $op $nth $match" >>"$dir/kill.conf"
  done
  echo "== $tasks tasks"
  bash "$root/scripts/vexa-parallel.sh" -j 2 -r 1 -x "$dir/vexa" "$dir/work" "$dir/pi.bin" \
    1000000 "$tasks" -- -m 1M -f bin >"$dir/out.txt" 2>&1 ||
    { cat "$dir/out.txt"; fail "vexa-parallel.sh failed with $tasks tasks"; }
  check_task_runs "$dir/work" "$dir/marks" "$tasks" "${holds[@]}"
  check_pi_digits "$vexadump" "$dir/pi.bin" 1000000
  # Two tasks at once: GNU parallel's log has overlapping start and end times.
  awk -F'\t' '$1 != "Seq" { s[NR] = $3; e[NR] = $3 + $4 }
    END { for (i in s) for (j in s) if (i != j && s[j] >= s[i] && s[j] < e[i]) exit 0; exit 1 }' \
    "$dir/work/logs/parallel.joblog" || fail "no two tasks ran at once"
done
echo "PASS"
