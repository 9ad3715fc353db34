#!/usr/bin/env bash
# Computes pi with the binary splitting divided among TASKS vexa processes,
# run as a Slurm job array, and merged by a job that depends on it:
#
#   vexa-slurm.sh [-r RETRIES] [-x VEXA] [-a MAX_AT_ONCE] [-s SBATCH_OPTION]...
#                 [-w] DIR OUTPUT N_DIGITS TASKS [-- VEXA_OPTION ...]
#
#   -r RETRIES       times a failed task, or the merge, is run again within
#                    its job, each time from its newest checkpoint (default 3)
#   -x VEXA          the vexa program on the compute nodes (default: vexa in
#                    PATH)
#   -a MAX_AT_ONCE   tasks running at once (the array's %MAX_AT_ONCE)
#   -s SBATCH_OPTION an option for both sbatch calls, such as -s
#                    --partition=big -s --mem=8G -s --cpus-per-task=4 (match
#                    -m and -T among the VEXA_OPTIONs); may be repeated
#   -w               wait for the merge job and exit with its outcome
#
# DIR is made here, on the submitting host, and must be the same shared
# directory (NFS) on every node.  The split runs here; Slurm's output files
# and the logs of every vexa process are in DIR/logs.  When a task fails for
# good the merge job is cancelled: run the same command again to go on with
# the unfinished tasks.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
retries=3
vexa=vexa
at_once=""
wait_merge=0
sbatch_opts=()

usage() {
  echo "usage: vexa-slurm.sh [-r RETRIES] [-x VEXA] [-a MAX_AT_ONCE] [-s SBATCH_OPTION]..." \
       "[-w] DIR OUTPUT N_DIGITS TASKS [-- VEXA_OPTION ...]" >&2
  exit 1
}

die() {
  echo "vexa-slurm.sh: $*" >&2
  exit 1
}

while getopts "r:x:a:s:w" opt; do
  case $opt in
    r) retries=$OPTARG ;;
    x) vexa=$OPTARG ;;
    a) at_once=$OPTARG ;;
    s) sbatch_opts+=("$OPTARG") ;;
    w) wait_merge=1 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 4 ] || usage
dir=$1 output=$2 digits=$3 tasks=$4
shift 4
if [ $# -gt 0 ]; then
  [ "$1" = "--" ] || usage
  shift
fi
[[ $retries =~ ^[0-9]+$ ]] || die "-r needs a count, not '$retries'"
[[ -z $at_once || $at_once =~ ^[1-9][0-9]*$ ]] || die "-a needs a count, not '$at_once'"
command -v sbatch >/dev/null || die "sbatch is missing (Debian: apt-get install slurm-client)"
case $vexa in
  /*) ;;
  */*) vexa=$(cd "$(dirname "$vexa")" && pwd)/$(basename "$vexa") ;;
esac
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac

bash "$here/vexa-task.sh" split "$vexa" "$dir" "$output" "$digits" "$tasks" "$@"
tasks=$(sed -n 's/^tasks=//p' "$dir/split.info")

# --parsable prints "id" or "id;cluster".
tasks_job=$(sbatch --parsable --array="0-$((tasks - 1))${at_once:+%$at_once}" \
  --output="$dir/logs/slurm-%A_%a.out" "${sbatch_opts[@]}" \
  "$here/vexa-slurm-task.sbatch" "$retries" "$vexa" "$dir" "$@")
tasks_job=${tasks_job%%;*}
merge_job=$(sbatch --parsable --dependency="afterok:$tasks_job" --kill-on-invalid-dep=yes \
  --output="$dir/logs/slurm-%j.out" "${sbatch_opts[@]}" \
  "$here/vexa-slurm-merge.sbatch" "$retries" "$vexa" "$dir" "$@")
merge_job=${merge_job%%;*}
echo "tasks: job array $tasks_job; merge: job $merge_job, once every task has finished"
[ "$wait_merge" -eq 1 ] || exit 0

# A finished merge removes DIR/split.info; that also tells the outcome once
# Slurm has forgotten the job, or while its controller does not answer.
unanswered=0
while :; do
  state=$(scontrol show job -o "$merge_job" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p') ||
    state=""
  case $state in
    COMPLETED)
      echo "merge: result in $output"
      exit 0
      ;;
    PENDING | CONFIGURING | RUNNING | COMPLETING | REQUEUED | REQUEUE_HOLD | REQUEUE_FED | \
      RESIZING | SUSPENDED | STAGE_OUT | SIGNALING)
      unanswered=0
      ;;
    "")
      if [ ! -e "$dir/split.info" ] && [ -e "$output" ]; then
        echo "merge: result in $output"
        exit 0
      fi
      unanswered=$((unanswered + 1))
      [ "$unanswered" -lt 60 ] || die "no news of merge job $merge_job for five minutes"
      ;;
    *) die "merge job $merge_job ended as $state (logs in $dir/logs)" ;;
  esac
  sleep 5
done
