#!/usr/bin/env bash
# A real cluster, on this machine: installs Debian's slurm-wlm and munge when missing, starts a
# single-node Slurm (munged, slurmctld and slurmd, with a minimal slurm.conf written here, all
# state in a temporary folder), submits a batch as a two-task job array (one shard per task),
# waits for it, merges the shards and checks that the result equals the unsharded batch byte
# for byte. The daemons it started are stopped on every way out.
#
# Usage: tests/cluster/slurm_shards.sh [BUILD_DIR]   (run as root; BUILD_DIR: build/default)
set -euo pipefail

# shellcheck source=tests/cluster/cluster_setup.sh
source "$(dirname "$(realpath "$0")")/cluster_setup.sh"

build=$(realpath "${1:-build/default}")
vemt=$build/host/vemt
module=$build/entry/libdodiz_odez.so
require_built "$vemt" "$module"
[[ $(id -u) == 0 ]] || { echo "run as root: the daemons and the packages need it" >&2; exit 2; }

install_missing slurmctld=slurm-wlm munged=munge

work=$(mktemp -d /tmp/vemt-slurm.XXXXXX)
chmod 755 "$work"
pids=()
stop_daemons() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_daemons EXIT

# A TCP port that nothing on this machine listens on.
free_port() {
  local port
  for port in $(shuf -i 20000-60000 -n 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  echo "no free port found" >&2
  return 1
}

echo "== starting munged"
start_munged "$work/munge"
pids+=("$(cat "$work/munge/munged.pid")")

echo "== starting slurmctld and slurmd"
node=$(hostname -s)
cpus=$(nproc)
mkdir -p "$work/state" "$work/spool"
slurm_conf_common "$work" >"$work/slurm.conf"
cat >>"$work/slurm.conf" <<CONF
SlurmctldHost=$node
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmdSpoolDir=$work/spool
SlurmdPidFile=$work/slurmd.pid
SlurmdLogFile=$work/slurmd.log
SchedulerType=sched/builtin
ReturnToService=2
NodeName=$node CPUs=$cpus State=UNKNOWN
PartitionName=local Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$work/slurm.conf
slurmctld -f "$SLURM_CONF"
for _ in $(seq 100); do [[ -s $work/slurmctld.pid ]] && break; sleep 0.1; done
pids+=("$(cat "$work/slurmctld.pid")")
slurmd -f "$SLURM_CONF"
for _ in $(seq 100); do [[ -s $work/slurmd.pid ]] && break; sleep 0.1; done
pids+=("$(cat "$work/slurmd.pid")")
for _ in $(seq 100); do
  sinfo -h -N -o %t 2>/dev/null | grep -qE '^(idle|mix|alloc)' && break
  sleep 0.2
done
sinfo -N -o '%N %t %c'

echo "== submitting a two-shard job array"
batch_args=(--track num_items=40,density=25 --track num_items=80,density=50 --seeds 20 --no-timing -j 2)
# The job script of the README's recipe: task I of the array runs shard I of 2.
cat >"$work/shards.sbatch" <<JOB
#!/bin/sh
exec '$vemt' batch '$module' ${batch_args[*]} \\
  --shard "\$SLURM_ARRAY_TASK_ID/2" --out "$work/shard_\$SLURM_ARRAY_TASK_ID.jsonl"
JOB
job=$(sbatch --parsable --array=0-1 --cpus-per-task=2 --output="$work/shard_%a.log" \
  --chdir="$work" "$work/shards.sbatch")
echo "job $job"
for _ in $(seq 600); do
  [[ -z $(squeue -h -j "$job" 2>/dev/null) ]] && break
  sleep 0.2
done
for task in 0 1; do
  echo "-- shard $task: $(wc -l <"$work/shard_$task.jsonl") lines"
  cat "$work/shard_$task.log"
done

echo "== merging and comparing with the unsharded batch"
"$vemt" merge "$work/shard_0.jsonl" "$work/shard_1.jsonl" --out "$work/merged.jsonl"
"$vemt" batch "$module" "${batch_args[@]}" --out "$work/whole.jsonl" 2>/dev/null
if cmp "$work/merged.jsonl" "$work/whole.jsonl"; then
  echo "merged shards equal the unsharded batch: $(wc -l <"$work/whole.jsonl") lines, byte for byte"
else
  echo "FAIL: the merged shards differ from the unsharded batch" >&2
  exit 1
fi
