#!/usr/bin/env bash
# The steps of a pi computation divided among processes with "vexa split",
# one step a call, so that GNU parallel (scripts/vexa-parallel.sh), Slurm
# (scripts/vexa-slurm.sh) or a user can run the tasks on any host that sees
# the same directory, run a failed task again, and merge the results:
#
#   vexa-task.sh split VEXA DIR OUTPUT N_DIGITS TASKS [VEXA_OPTION ...]
#   vexa-task.sh run   VEXA DIR TASK [VEXA_OPTION ...]
#   vexa-task.sh merge VEXA DIR [VEXA_OPTION ...]
#
# VEXA is the vexa program (a path, or a name looked up in PATH); the
# VEXA_OPTIONs (-m, -T, -D, -d, -f, -b, -v ...) go to every vexa process,
# before the -p and -o this script gives.  Each step can be run again after
# a failure or a kill: split does nothing once done, run goes on from the
# task's newest complete checkpoint (or reports that the task is finished),
# merge goes on from its own newest checkpoint once it has written one.
#
# DIR (created if missing; an absolute path that is the same on every host):
#   split.info        digits=, tasks=, output=; written last by split
#   vexa-task.sh      a copy of this script, which the hosts run
#   task-I/           task I: the task file split wrote, and run.XXXXXX/,
#                     the disk directory of one vexa process of the task
#   merge/run.XXXXXX/ the disk directory of one merge process
#   logs/             what each vexa process printed (task-I.log, merge.log)
#
# Every vexa process gets a disk directory of its own: vexa names its files
# after its process id, so a process with the same id (on another host, or a
# reused one) would otherwise write over the files of the checkpoint it
# restarts from.  A task must not run in two processes at once.
set -euo pipefail

die() {
  printf 'vexa-task.sh: %s\n' "$*" >&2
  exit 1
}

usage() {
  cat >&2 <<'EOF'
usage: vexa-task.sh split VEXA DIR OUTPUT N_DIGITS TASKS [VEXA_OPTION ...]
       vexa-task.sh run   VEXA DIR TASK [VEXA_OPTION ...]
       vexa-task.sh merge VEXA DIR [VEXA_OPTION ...]
EOF
  exit 1
}

# vexa's checkpoints name files one a line, so no path here may hold a
# newline; DIR and OUTPUT are made absolute for the other hosts.
absolute() {
  case $1 in
    *$'\n'*) die "a path with a newline cannot be used: $(printf '%q' "$1")" ;;
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$PWD" "$1" ;;
  esac
}

# Working files of vexa: "<pid>-<kind><counter>", and a checkpoint being
# written as "<pid>-state<counter>.tmp".
is_vexa_file() {
  [[ ${1##*/} =~ ^[0-9]+-[a-z]+[0-9]+(\.tmp)?$ ]]
}

# Reads FILE as a checkpoint.  A complete one (its header, every line down
# to the last file of its last entry, a final newline, and every file it
# names present) prints
#   info DURATION TASK_INDEX TASK_COUNT FRAMES ENTRIES PI_STATE
# then "file PATH" for each file it names; anything else prints nothing and
# fails.  A kill can cut a checkpoint short only while vexa writes it, and
# vexa deletes the older one only after the new one is complete.
read_checkpoint() {
  local f=$1 text path
  [ -f "$f" ] && [ -s "$f" ] && [ -z "$(tail -c 1 -- "$f")" ] || return 1
  text=$(awk '
    NR == 1 { if ($0 != "# Pi computation state") exit 1; next }
    /^[ \t]*#/ || /^[ \t]*$/ { next }
    {
      eq = index($0, "=")
      if (eq == 0) exit 1
      k = substr($0, 1, eq - 1)
      v = substr($0, eq + 1)
      val[k] = v
      if (k == "G_present") { entries++; want += 2 + 2 * v }
      else if (k == "Q_fac_present") want += v
      else if (k == "level") frames++
      else if (k ~ /^(P|Q|G|Q_fac|G_fac)$/) { named++; files = files "file " v "\n" }
    }
    END {
      if (NR == 0 || !("pi_state" in val) || !("duration" in val) || !("task_index" in val)) exit 1
      s = val["pi_state"] + 0
      # Values are text here: compare them as numbers.
      if (s == 0) ok = ("bs_stack_len" in val) && entries + 0 == val["bs_stack_len"] + 0 &&
                       named + 0 == want + 0 && frames + 0 == val["frame_stack_len"] + 0
      else if (s == 1) ok = named + 0 == 2
      else ok = (s == 2 || s == 3) && named + 0 == 1
      if (!ok) exit 1
      printf "info %s %d %d %d %d %d\n%s", val["duration"], val["task_index"], val["task_count"],
             val["frame_stack_len"], val["bs_stack_len"], s, files
    }' "$f") || return 1
  while IFS= read -r path; do
    case $path in
      "file "*) [ -f "${path#file }" ] || return 1 ;;
    esac
  done <<<"$text"
  printf '%s\n' "$text"
}

# The files of vexa (checkpoints first) in ROOT and its run.* directories.
vexa_files() {
  local root=$1 f
  shopt -s nullglob
  for f in "$root"/[0-9]*-state[0-9]* "$root"/run.*/[0-9]*-state[0-9]* \
           "$root"/[0-9]*-* "$root"/run.*/[0-9]*-*; do
    [ -f "$f" ] && is_vexa_file "$f" && printf '%s\n' "$f"
  done | awk '!seen[$0]++'
  shopt -u nullglob
}

# Prints the newest complete checkpoint under ROOT that belongs to task
# INDEX of COUNT, or fails.  Newest is the largest duration: a restarted
# process counts on from the duration of its checkpoint, on any host.
newest_checkpoint() {
  local root=$1 index=$2 count=$3 f info dur ti tc best="" best_dur=""
  while IFS= read -r f; do
    [[ ${f##*/} =~ -state[0-9]+$ ]] || continue
    info=$(read_checkpoint "$f") || continue
    read -r _ dur ti tc _ <<<"$info"
    [ "$ti" = "$index" ] && [ "$tc" = "$count" ] || continue
    if [ -z "$best" ] || awk -v a="$dur" -v b="$best_dur" 'BEGIN { exit !(a + 0 > b + 0) }'; then
      best=$f
      best_dur=$dur
    fi
  done < <(vexa_files "$root")
  [ -n "$best" ] && printf '%s\n' "$best"
}

# A task's checkpoint is finished when it holds one result and no frame.
is_finished() {
  local info
  info=$(read_checkpoint "$1") || return 1
  read -r _ _ _ _ frames entries state <<<"$info"
  [ "$state" = 0 ] && [ "$frames" = 0 ] && [ "$entries" = 1 ]
}

# Deletes what killed processes left under ROOT: every vexa file that is
# neither KEEP (a checkpoint, or empty) nor named by it, then the run
# directories left empty.
tidy() {
  local root=$1 keep=$2 f
  local -A named=()
  if [ -n "$keep" ]; then
    named[$keep]=1
    while IFS= read -r f; do
      case $f in "file "*) named[${f#file }]=1 ;; esac
    done < <(read_checkpoint "$keep")
  fi
  while IFS= read -r f; do
    [ -n "${named[$f]+x}" ] || rm -f -- "$f"
  done < <(vexa_files "$root")
  shopt -s nullglob
  for f in "$root"/run.*/; do rmdir -- "$f" 2>/dev/null || true; done
  shopt -u nullglob
}

# Sets digits, tasks and output from DIR/split.info.
read_split_info() {
  local key value
  digits="" tasks="" output=""
  [ -f "$dir/split.info" ] || die "$dir holds no finished split (no split.info)"
  while IFS='=' read -r key value; do
    case $key in
      digits) digits=$value ;;
      tasks) tasks=$value ;;
      output) output=$value ;;
    esac
  done <"$dir/split.info"
  [[ $tasks =~ ^[0-9]+$ ]] && [ -n "$output" ] || die "$dir/split.info is damaged"
}

check_vexa() {
  command -v -- "$vexa" >/dev/null || die "cannot run '$vexa' on $(hostname)"
}

# The hosts run DIR/vexa-task.sh; a split run again brings it up to date.
install_copy() {
  [ "$0" -ef "$dir/vexa-task.sh" ] && return 0
  cp -- "$0" "$dir/vexa-task.sh.tmp"
  mv -- "$dir/vexa-task.sh.tmp" "$dir/vexa-task.sh"
}

cmd_split() {
  [ $# -ge 5 ] || usage
  vexa=$1
  dir=$(absolute "$2")
  local out digits_word=$4 count=$5
  out=$(absolute "$3")
  shift 5
  if [ -f "$dir/split.info" ]; then
    read_split_info
    [ "$digits" = "$digits_word" ] && [ "$tasks" = "$count" ] && [ "$output" = "$out" ] ||
      die "$dir already holds a split of $digits digits into $tasks tasks for $output"
    install_copy
    echo "split: $dir already holds the $tasks tasks"
    return 0
  fi
  check_vexa
  mkdir -p -- "$dir/logs"
  # What a split that was cut short left behind: task files only, since no
  # task runs before split.info exists.
  rm -rf -- "$dir/split"
  shopt -s nullglob
  local d
  for d in "$dir"/task-[0-9]*/; do rm -rf -- "$d"; done
  shopt -u nullglob
  local line index path n=0
  local -a files=()
  while IFS= read -r line; do
    printf '%s\n' "$line"
    if [[ $line =~ ^Task\ file\ ([0-9]+):\ (.*)$ ]]; then
      index=${BASH_REMATCH[1]}
      path=${BASH_REMATCH[2]}
      files[index]=$path
      n=$((n + 1))
    fi
  done < <("$vexa" "$@" -p "$dir/split" -o "$out" split "$digits_word" "$count")
  # The exit status of the process substitution is that of vexa.
  wait $! || die "vexa split failed"
  [ "$n" -ge 2 ] && [ "${#files[@]}" -eq "$n" ] || die "vexa split printed no task files"
  for ((index = 0; index < n; index++)); do
    [ -n "${files[index]:-}" ] || die "vexa split printed no file for task $index"
    mkdir -p -- "$dir/task-$index"
    mv -- "${files[index]}" "$dir/task-$index/"
  done
  rmdir -- "$dir/split"
  install_copy
  printf 'digits=%s\ntasks=%s\noutput=%s\n' "$digits_word" "$n" "$out" >"$dir/split.info.tmp"
  mv -- "$dir/split.info.tmp" "$dir/split.info"
}

cmd_run() {
  [ $# -ge 3 ] || usage
  vexa=$1
  dir=$(absolute "$2")
  local task=$3
  shift 3
  read_split_info
  [[ $task =~ ^[0-9]+$ ]] && [ "$task" -lt "$tasks" ] || die "no task $task in $dir"
  local root=$dir/task-$task ckpt rundir status=0 log=$dir/logs/task-$task.log
  ckpt=$(newest_checkpoint "$root" "$task" "$tasks") ||
    die "task $task: no complete checkpoint in $root"
  if is_finished "$ckpt"; then
    echo "task $task: finished: $ckpt"
    return 0
  fi
  check_vexa
  tidy "$root" "$ckpt"
  rundir=$(mktemp -d "$root/run.XXXXXX")
  mkdir -p -- "$dir/logs"
  printf '== %s on %s: restart from %s\n' "$(date '+%F %T')" "$(hostname)" "$ckpt" >>"$log"
  echo "task $task: restart from $ckpt on $(hostname)"
  "$vexa" "$@" -p "$rundir" -o "$output" restart "$ckpt" >>"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    printf '== exit status %s\n' "$status" >>"$log"
    echo "task $task: vexa failed with status $status (see $log)" >&2
    return 1
  fi
  ckpt=$(newest_checkpoint "$root" "$task" "$tasks") && is_finished "$ckpt" ||
    die "task $task: vexa ended without a finished task file (see $log)"
  tidy "$root" "$ckpt"
  echo "task $task: finished: $ckpt"
}

cmd_merge() {
  [ $# -ge 2 ] || usage
  vexa=$1
  dir=$(absolute "$2")
  shift 2
  read_split_info
  check_vexa
  local root=$dir/merge ckpt rundir status=0 i f log=$dir/logs/merge.log
  local -a files=() args=()
  mkdir -p -- "$root" "$dir/logs"
  if ckpt=$(newest_checkpoint "$root" 0 1); then
    # The merge took a checkpoint, which names the task results now; task
    # files it had not yet deleted are stale (their numbers are kept).
    tidy "$root" "$ckpt"
    for ((i = 0; i < tasks; i++)); do
      while IFS= read -r f; do
        [[ ${f##*/} =~ -state[0-9]+$ ]] && rm -f -- "$f"
      done < <(vexa_files "$dir/task-$i")
    done
    args=(restart "$ckpt")
  else
    tidy "$root" ""
    for ((i = 0; i < tasks; i++)); do
      f=$(newest_checkpoint "$dir/task-$i" "$i" "$tasks") && is_finished "$f" ||
        die "task $i is not finished"
      files+=("$f")
    done
    args=(restart "${files[@]}")
  fi
  rundir=$(mktemp -d "$root/run.XXXXXX")
  printf '== %s on %s: %s\n' "$(date '+%F %T')" "$(hostname)" "${args[*]}" >>"$log"
  "$vexa" "$@" -p "$rundir" -o "$output" "${args[@]}" 2>&1 | tee -a "$log" || status=$?
  if [ "$status" -ne 0 ]; then
    printf '== exit status %s\n' "$status" >>"$log"
    echo "merge: vexa failed with status $status (see $log)" >&2
    return 1
  fi
  # vexa has deleted the task results and its own checkpoint; what remains
  # of the split is empty directories and the bookkeeping.
  tidy "$root" ""
  for ((i = 0; i < tasks; i++)); do
    tidy "$dir/task-$i" ""
  done
  for f in "$root" "$dir"/task-[0-9]*; do
    rmdir -- "$f" 2>/dev/null || echo "merge: $f is not empty, left as it is" >&2
  done
  rm -f -- "$dir/split.info" "$dir/vexa-task.sh"
  echo "merge: result in $output"
}

[ $# -ge 1 ] || usage
command=$1
shift
case $command in
  split) cmd_split "$@" ;;
  run) cmd_run "$@" ;;
  merge) cmd_merge "$@" ;;
  *) usage ;;
esac
