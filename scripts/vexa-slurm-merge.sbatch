#!/usr/bin/env bash
# The merge of a computation divided with "vexa split", as a Slurm job that
# depends on the job array of its tasks (scripts/vexa-slurm.sh submits it):
#   sbatch --dependency=afterok:TASKS_JOB vexa-slurm-merge.sbatch RETRIES VEXA DIR [VEXA_OPTION ...]
# A failed merge is run again from its newest checkpoint, up to RETRIES
# times; a job that Slurm requeues goes on the same way.
#SBATCH --job-name=vexa-merge
#SBATCH --requeue
#SBATCH --open-mode=append
set -euo pipefail

retries=$1 vexa=$2 dir=$3
shift 3
for ((attempt = 0; attempt <= retries; attempt++)); do
  bash "$dir/vexa-task.sh" merge "$vexa" "$dir" "$@" && exit 0
done
echo "the merge failed $((retries + 1)) times (logs in $dir/logs)" >&2
exit 1
