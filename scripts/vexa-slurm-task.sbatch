#!/usr/bin/env bash
# One task of a computation divided with "vexa split", as an element of a
# Slurm job array (scripts/vexa-slurm.sh submits it):
#   sbatch --array=0-LAST vexa-slurm-task.sbatch RETRIES VEXA DIR [VEXA_OPTION ...]
# A failed task is run again from its newest checkpoint, up to RETRIES
# times; a job that Slurm requeues (a lost node) goes on the same way.
#SBATCH --job-name=vexa-task
#SBATCH --requeue
#SBATCH --open-mode=append
set -euo pipefail

retries=$1 vexa=$2 dir=$3
shift 3
task=${SLURM_ARRAY_TASK_ID:?vexa-slurm-task.sbatch runs as an element of a job array}
for ((attempt = 0; attempt <= retries; attempt++)); do
  bash "$dir/vexa-task.sh" run "$vexa" "$dir" "$task" "$@" && exit 0
done
echo "task $task failed $((retries + 1)) times (logs in $dir/logs)" >&2
exit 1
