# shellcheck shell=bash
# A one-node Slurm cluster of this machine for the tests (sourced): munged,
# slurmctld and slurmd run in the foreground as children of the test, with
# their own key, socket, ports, state and logs under one directory, so that
# they meet no other Slurm or munge on the machine.  Needs root (slurmd
# starts the jobs) and Debian's slurm-wlm.
#   slurm_start DIR   sets SLURM_CONF; fails with the reason in slurm_error
#   slurm_stop        cancels the cluster's jobs and ends its daemons

slurm_pids=()
slurm_error=""

slurm_missing() {
  local p
  [ "$(id -u)" -eq 0 ] || { echo "not root (slurmd must start the jobs as their user)"; return; }
  for p in munged slurmctld slurmd sbatch scontrol sinfo scancel python3; do
    command -v "$p" >/dev/null || { echo "$p is not installed (apt-get install slurm-wlm)"; return; }
  done
}

# Two free TCP ports of the loopback interface.
free_ports() {
  python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s:
    x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])'
}

slurm_start() {
  local dir=$1 host cpus ports i
  host=$(hostname -s)
  cpus=$(nproc)
  mkdir -p "$dir/key" "$dir/socket" "$dir/state" "$dir/spool"
  # munged wants its key private and its socket directory open to all.
  chmod 700 "$dir/key"
  chmod 755 "$dir" "$dir/socket"
  head -c 1024 /dev/urandom >"$dir/key/munge.key"
  chmod 400 "$dir/key/munge.key"
  read -r -a ports < <(free_ports)
  cat >"$dir/slurm.conf" <<CONF
ClusterName=vexatest
SlurmctldHost=$host
SlurmctldPort=${ports[0]}
SlurmdPort=${ports[1]}
AuthType=auth/munge
AuthInfo=socket=$dir/socket/munge
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MpiDefault=none
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=1000 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$dir/slurm.conf
  munged -F --socket="$dir/socket/munge" --key-file="$dir/key/munge.key" \
    --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munged.seed" \
    >"$dir/munged.out" 2>&1 &
  slurm_pids+=($!)
  for ((i = 0; i < 100; i++)); do
    [ -S "$dir/socket/munge" ] && break
    sleep 0.1
  done
  [ -S "$dir/socket/munge" ] || { slurm_error="munged did not start: $(tail -n 3 "$dir/munged.out")"; return 1; }
  slurmctld -D -f "$dir/slurm.conf" >"$dir/slurmctld.out" 2>&1 &
  slurm_pids+=($!)
  slurmd -D -f "$dir/slurm.conf" >"$dir/slurmd.out" 2>&1 &
  slurm_pids+=($!)
  for ((i = 0; i < 120; i++)); do
    [ "$(sinfo -h -o %t 2>/dev/null)" = idle ] && return 0
    sleep 0.5
  done
  slurm_error="the node did not come up: $(tail -n 3 "$dir/slurmctld.log" "$dir/slurmd.log" 2>&1 | tr '\n' ' ')"
  return 1
}

slurm_stop() {
  local pid
  [ "${#slurm_pids[@]}" -gt 0 ] || return 0
  scancel --user=root >/dev/null 2>&1 || true
  # slurmd first (it ends its job steps), munged last (the others use it).
  for ((i = ${#slurm_pids[@]} - 1; i >= 0; i--)); do
    pid=${slurm_pids[i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  slurm_pids=()
}
