#!/usr/bin/env bash
# Computes pi with the binary splitting divided among TASKS vexa processes,
# run by GNU parallel on this machine or on several (--sshlogin), then merged:
#
#   vexa-parallel.sh [-j JOBS] [-S SSHLOGINS] [-r RETRIES] [-x VEXA]
#                    DIR OUTPUT N_DIGITS TASKS [-- VEXA_OPTION ...]
#
#   -j JOBS       tasks at once on each host (default 1); give each task a
#                 share of the RAM with -m among the VEXA_OPTIONs
#   -S SSHLOGINS  hosts for the tasks, as GNU parallel's --sshlogin takes them
#                 ("4/node1,4/node2,:" runs 4 at once on node1 and node2 and
#                 JOBS here); DIR must then be a directory shared by all hosts
#                 under the same path (NFS), and VEXA installed on each
#   -r RETRIES    times a failed task is run again, each time from its newest
#                 checkpoint, and likewise the merge (default 3)
#   -x VEXA       the vexa program (default: vexa in PATH)
#
# TASKS is a power of two.  The merge runs here once every task is finished
# and writes OUTPUT.  Run the same command again after an interruption: it
# goes on with the tasks that are not finished, then merges.  DIR keeps the
# logs of every process (DIR/logs) and can be deleted afterwards.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
jobs=1
sshlogin=""
retries=3
vexa=vexa

usage() {
  echo "usage: vexa-parallel.sh [-j JOBS] [-S SSHLOGINS] [-r RETRIES] [-x VEXA]" \
       "DIR OUTPUT N_DIGITS TASKS [-- VEXA_OPTION ...]" >&2
  exit 1
}

while getopts "j:S:r:x:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    S) sshlogin=$OPTARG ;;
    r) retries=$OPTARG ;;
    x) vexa=$OPTARG ;;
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
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "vexa-parallel.sh: -j needs a count, not '$jobs'" >&2; exit 1; }
[[ $retries =~ ^[0-9]+$ ]] || { echo "vexa-parallel.sh: -r needs a count, not '$retries'" >&2; exit 1; }
command -v parallel >/dev/null ||
  { echo "vexa-parallel.sh: GNU parallel is missing (Debian: apt-get install parallel)" >&2; exit 1; }
# The same program on every host: a relative path is made absolute.
case $vexa in
  /*) ;;
  */*) vexa=$(cd "$(dirname "$vexa")" && pwd)/$(basename "$vexa") ;;
esac
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac

bash "$here/vexa-task.sh" split "$vexa" "$dir" "$output" "$digits" "$tasks" "$@"
tasks=$(sed -n 's/^tasks=//p' "$dir/split.info")

hosts=()
[ -z "$sshlogin" ] || hosts=(--sshlogin "$sshlogin")
# -q quotes every word of the command for the shell that runs it (locally or
# through ssh), so paths and options reach vexa-task.sh as they are.
failed=0
parallel -q --jobs "$jobs" "${hosts[@]}" --retries "$((retries + 1))" \
  --joblog "+$dir/logs/parallel.joblog" --line-buffer \
  bash "$dir/vexa-task.sh" run "$vexa" "$dir" "{}" "$@" ::: $(seq 0 $((tasks - 1))) || failed=$?
if [ "$failed" -ne 0 ]; then
  echo "vexa-parallel.sh: $failed task(s) failed $((retries + 1)) times (logs in $dir/logs);" \
       "run the same command again to go on" >&2
  exit 1
fi

for ((attempt = 0; attempt <= retries; attempt++)); do
  if bash "$dir/vexa-task.sh" merge "$vexa" "$dir" "$@"; then
    exit 0
  fi
done
echo "vexa-parallel.sh: the merge failed $((retries + 1)) times (logs in $dir/logs)" >&2
exit 1
