#!/usr/bin/env bash
# scripts/vexa-slurm.sh on a one-node Slurm cluster started here: the tasks
# of a split run as a job array, the first process of two tasks is killed
# with SIGKILL mid-run and must be run again from its newest complete
# checkpoint, the merge job runs once all tasks are done, and the digits
# must be pi's.
#   test_vexa_slurm.sh VEXA VEXADUMP FAULTINJECT TMPROOT
# Exit status 77: skipped (no Slurm here, not root, or the daemons do not
# start in this environment), with the reason.
set -euo pipefail

vexa=$1 vexadump=$2 faultinject=$3 tmproot=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/scaleout_util.sh"
source "$here/slurm_cluster.sh"

missing=$(slurm_missing)
if [ -n "$missing" ]; then
  echo "SKIP: $missing"
  exit 77
fi

mkdir -p "$tmproot"
tmp=$(mktemp -d "$tmproot/vexa-slurm.XXXXXX")
finish() {
  local status=$?
  slurm_stop
  if [ "$status" -eq 0 ] || [ "$status" -eq 77 ]; then rm -rf "$tmp"; else echo "kept $tmp" >&2; fi
  exit "$status"
}
trap finish EXIT
# munged serves its socket only below directories that all may enter.
chmod 755 "$tmp"
if ! slurm_start "$tmp/slurm"; then
  echo "SKIP: a one-node Slurm cannot run here: $slurm_error"
  exit 77
fi

tasks=8
holds=("2 write 3 -mpt task" "5 write 1 -state task")
dir=$tmp/run
mkdir -p "$dir"
make_killer "$dir" "$vexa" "$faultinject"
for h in "${holds[@]}"; do
  read -r i op nth match _ <<<"$h"
  echo "task $i $op $nth $match" >>"$dir/kill.conf"
done
bash "$root/scripts/vexa-slurm.sh" -w -r 1 -x "$dir/vexa" -s --cpus-per-task=1 \
  "$dir/work" "$dir/pi.bin" 1000000 "$tasks" -- -m 1M -f bin >"$dir/out.txt" 2>&1 ||
  { cat "$dir/out.txt"; tail -n 20 "$dir/work/logs"/*; fail "vexa-slurm.sh failed"; }
# Slurm's own output files stay with the logs.
check_task_runs "$dir/work" "$dir/marks" "$tasks" "${holds[@]}"
check_pi_digits "$vexadump" "$dir/pi.bin" 1000000
echo "PASS"
