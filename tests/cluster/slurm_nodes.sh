#!/usr/bin/env bash
# A Slurm cluster of three compute nodes and a controller on this machine, each host in its own
# network and UTS namespace (its own hostname and address on a bridge made here), that loses a
# node in the middle of a batch:
#
# - an eight-shard job array (tests/cluster/shards.sbatch, the recipe of docs/cluster.md) runs
#   across the nodes; once a shard has written lines, one node's slurmd and every process of
#   that node are killed; Slurm marks the node down and requeues its tasks on the others, and
#   each requeued task continues its shard's file with --resume;
# - at the same time the whole batch runs as one task under a one-minute time limit; Slurm
#   stops it, and the same job submitted again continues it with --resume;
# - `vemt merge` of the eight shards, and of the stopped-and-continued run, must each equal the
#   batch run here without Slurm, byte for byte.
#
# Installs Debian's slurm-wlm, munge and iproute2 when missing. Every daemon it started, the
# namespaces and the bridge are removed on every way out. Where namespaces cannot be made it
# prints a line starting "skipped:" and exits 0.
#
# Usage: tests/cluster/slurm_nodes.sh [BUILD_DIR]   (run as root; BUILD_DIR: build/default)
set -euo pipefail

here=$(dirname "$(realpath "$0")")
# shellcheck source=tests/cluster/cluster_setup.sh
source "$here/cluster_setup.sh"
build=$(realpath "${1:-build/default}")
vemt=$build/host/vemt
module=$build/tests/examples/libexample_local_search.so
require_built "$vemt" "$module"
# docs/cluster.md shows the job script; it must be the one tested here.
recipe=$(sed -n '/^<!-- shards.sbatch -->$/,/^```$/p' "$here/../../docs/cluster.md" | sed '1,2d;$d')
[[ $recipe == "$(cat "$here/shards.sbatch")" ]] ||
  { echo "FAIL: docs/cluster.md does not show tests/cluster/shards.sbatch as it is" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "run as root: namespaces, daemons and packages need it" >&2; exit 2; }

install_missing slurmctld=slurm-wlm munged=munge ip=iproute2

started=$SECONDS
tag=v$$
nodes=(node1 node2 node3)
cpus_per_node=4
subnet=10.213.$(($$ % 200 + 20))
bridge=${tag}br
work=$(mktemp -d /tmp/vemt-cluster.XXXXXX)
chmod 755 "$work"

namespace() { echo "$tag-$1"; }
# nsenter rather than `ip netns exec`: the latter mounts a sysfs of its own, which hides the
# cgroup file systems that slurmd needs.
on() { local host=$1; shift; nsenter --net="/run/netns/$(namespace "$host")" "$@"; }
# Slurm's client commands, run on the controller's host.
slurm() { on ctl "$@"; }

cleanup() {
  local host pid
  for host in ctl "${nodes[@]}"; do
    for pid in $(ip netns pids "$(namespace "$host")" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  [[ -s $work/munge/munged.pid ]] && kill "$(cat "$work/munge/munged.pid")" 2>/dev/null
  sleep 0.2
  for host in ctl "${nodes[@]}"; do ip netns delete "$(namespace "$host")" 2>/dev/null; done
  ip link delete "$bridge" 2>/dev/null
  rm -rf "$work"
  return 0
}
trap cleanup EXIT

if ! ip netns add "$(namespace ctl)" 2>/dev/null; then
  echo "skipped: this machine does not let the test make network namespaces"
  exit 0
fi

echo "== hosts: a bridge and one namespace per host"
ip link add "$bridge" type bridge
ip link set "$bridge" up
declare -A address=([ctl]=$subnet.1 [node1]=$subnet.11 [node2]=$subnet.12 [node3]=$subnet.13)
for host in ctl "${nodes[@]}"; do
  ns=$(namespace "$host")
  [[ $host == ctl ]] || ip netns add "$ns"
  ip link add "$tag-$host" type veth peer name eth0 netns "$ns"
  ip link set "$tag-$host" master "$bridge" up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "${address[$host]}/24" dev eth0
  ip -n "$ns" link set eth0 up
  echo "$host ${address[$host]}"
done

echo "== munged (one key for all hosts, its socket on the shared file system)"
start_munged "$work/munge"

mkdir -p "$work/state" "$work/spool" "$work/array" "$work/limited"
# SlurmdTimeout: a node whose slurmd has not answered for this long is marked down and its
# jobs are requeued. KillWait: seconds between the time limit's SIGTERM and SIGKILL.
slurm_conf_common "$work" >"$work/slurm.conf"
cat >>"$work/slurm.conf" <<CONF
SlurmctldHost=ctl(${address[ctl]})
SlurmctldPort=6817
SlurmdPort=6818
SlurmdSpoolDir=$work/spool/%n
SlurmdPidFile=$work/slurmd-%n.pid
SlurmdLogFile=$work/slurmd-%n.log
SlurmdParameters=config_overrides
SchedulerType=sched/backfill
JobRequeue=1
ReturnToService=0
SlurmdTimeout=6
MessageTimeout=5
KillWait=2
MinJobAge=600
CONF
for host in "${nodes[@]}"; do
  echo "NodeName=$host NodeAddr=${address[$host]} CPUs=$cpus_per_node State=UNKNOWN" \
    >>"$work/slurm.conf"
done
echo "PartitionName=cluster Nodes=node[1-3] Default=YES MaxTime=INFINITE State=UP" \
  >>"$work/slurm.conf"
export SLURM_CONF=$work/slurm.conf

echo "== slurmctld on ctl, slurmd on ${nodes[*]}"
# Each daemon gets its host's name in a UTS namespace of its own: Slurm finds its own role
# (controller, or which node) from the hostname.
on ctl unshare --uts sh -c 'hostname ctl && exec slurmctld -f "$SLURM_CONF"' || {
  echo "FAIL: slurmctld did not start:" >&2; tail -n 20 "$work/slurmctld.log" >&2; exit 1; }
for _ in $(seq 100); do [[ -s $work/slurmctld.pid ]] && break; sleep 0.1; done
for host in "${nodes[@]}"; do
  mkdir -p "$work/spool/$host"
  on "$host" unshare --uts sh -c "hostname $host && exec slurmd -f \"\$SLURM_CONF\"" || {
    echo "FAIL: slurmd did not start on $host:" >&2; tail -n 20 "$work/slurmd-$host.log" >&2
    exit 1
  }
done
for _ in $(seq 150); do
  [[ $(slurm sinfo -h -N -o %t 2>/dev/null | grep -cE '^(idle|mix|alloc)$') == 3 ]] && break
  sleep 0.2
done
slurm sinfo -N -o '%N %t %c'
[[ $(slurm sinfo -h -N -o %t | grep -cE '^idle$') == 3 ]] || {
  echo "FAIL: the three nodes did not come up" >&2; tail -n 20 "$work"/slurm*.log >&2; exit 1; }

# The batch: 128 instances of local search. The time limit is a minute (Slurm counts limits in
# minutes and checks them about every 30 s), so the run under it must take clearly longer than
# 90 s on one core, on a fast machine too: one instance is timed here and the number of
# iterations chosen for about 1.1 s an instance (about 140 s for the batch on one core).
calibration=1000000
begin=$(date +%s%N)
"$vemt" run "$module" --seed "$(printf '%064d' 0)" --track num_items=200,density=50 \
  --hyperparameters "{\"iterations\": $calibration}" >/dev/null
elapsed_ns=$(($(date +%s%N) - begin))
iterations=$((calibration * 1100000000 / (elapsed_ns > 0 ? elapsed_ns : 1)))
((iterations < 2000000)) && iterations=2000000
((iterations > 40000000)) && iterations=40000000
echo "$iterations iterations an instance (one of $calibration took $((elapsed_ns / 1000000)) ms)"
batch=("$module" --track num_items=200,density=25 --track num_items=200,density=50 --seeds 64
       --hyperparameters "{\"iterations\": $iterations}" --no-timing)
shards=8
export PATH=$build/host:$PATH

echo "== the batch without Slurm (the reference), in the background"
"$vemt" batch "${batch[@]}" -j 4 --out "$work/whole.jsonl" 2>"$work/whole.log" &
reference=$!

echo "== submitting: $shards shards as an array, and the whole batch under a 1-minute limit"
array=$(slurm sbatch --parsable --array=0-$((shards - 1)) --requeue --open-mode=append \
  --cpus-per-task=1 --chdir="$work/array" --output="$work/array/task_%a.log" \
  "$here/shards.sbatch" "${batch[@]}")
limited=$(slurm sbatch --parsable --array=0 --time=1 --no-requeue --open-mode=append \
  --cpus-per-task=1 --chdir="$work/limited" --output="$work/limited/task_%a.log" \
  "$here/shards.sbatch" "${batch[@]}")
echo "array job $array, time-limited job $limited"

# Lines in FILE (a results file: its first line describes the batch).
lines() { [[ -e $1 ]] && wc -l <"$1" || echo 0; }
# "TASK NODE" for each running task of the array.
running_tasks() { slurm squeue -h -j "$array" -t R -o '%K %N' 2>/dev/null; }

echo "== waiting for a shard with lines written on a node the time-limited job does not use"
victim=
for _ in $(seq 600); do
  limited_node=$(slurm squeue -h -j "$limited" -t R -o %N 2>/dev/null)
  if [[ -n $limited_node ]]; then
    while read -r task node; do
      [[ -n $task && $node != "$limited_node" ]] || continue
      (($(lines "$work/array/shard_$task.jsonl") >= 2)) && { victim=$node; break; }
    done < <(running_tasks)
  fi
  [[ -n $victim ]] && break
  sleep 0.1
done
[[ -n $victim ]] || { echo "FAIL: no shard got going" >&2; exit 1; }
lost_tasks=$(running_tasks | awk -v node="$victim" '$2 == node { print $1 }' | xargs)
for task in $lost_tasks; do
  echo "shard $task on $victim: $(lines "$work/array/shard_$task.jsonl") lines written"
done
echo "== killing $victim: its slurmd and every process on it (shards $lost_tasks)"
for pid in $(ip netns pids "$(namespace "$victim")"); do kill -9 "$pid" 2>/dev/null || true; done
killed_at=$SECONDS

for _ in $(seq 300); do
  [[ $(slurm sinfo -h -n "$victim" -o %t) == down* ]] && break
  sleep 0.2
done
echo "$victim: $(slurm sinfo -h -n "$victim" -o %t) $((SECONDS - killed_at)) s after the kill"

echo "== waiting for the array"
for _ in $(seq 1800); do
  [[ -z $(slurm squeue -h -j "$array" 2>/dev/null) ]] && break
  sleep 0.2
done
[[ -z $(slurm squeue -h -j "$array") ]] || { echo "FAIL: the array did not finish" >&2; exit 1; }
for task in $(seq 0 $((shards - 1))); do
  state=$(slurm scontrol -o show job "${array}_$task" | grep -o 'JobState=[A-Z]*' | cut -d= -f2)
  echo "shard $task: $state, $(lines "$work/array/shard_$task.jsonl") lines;" \
    "$(grep -o 'on node[0-9]*, restart [0-9]*' "$work/array/task_$task.log" | paste -sd ';' -)"
done
for task in $lost_tasks; do
  grep -q "restart [1-9]" "$work/array/task_$task.log" || {
    echo "FAIL: shard $task of the lost node was not run again" >&2; exit 1; }
done

wait "$reference"
echo "reference: $(lines "$work/whole.jsonl") lines"
"$vemt" merge "$work"/array/shard_*.jsonl --out "$work/merged.jsonl"
cmp "$work/merged.jsonl" "$work/whole.jsonl" ||
  { echo "FAIL: the merged shards differ from the batch run without Slurm" >&2; exit 1; }
echo "the $shards shards, one node lost, merge to the batch run without Slurm, byte for byte"

echo "== the time-limited job"
for _ in $(seq 1500); do
  [[ -z $(slurm squeue -h -j "$limited" 2>/dev/null) ]] && break
  sleep 0.2
done
state=$(slurm scontrol -o show job "${limited}_0" | grep -o 'JobState=[A-Z]*' | cut -d= -f2)
echo "stopped by Slurm: $state with $(lines "$work/limited/shard_0.jsonl") lines in its file"
[[ $state == TIMEOUT ]] || { echo "FAIL: expected the time limit to stop the job" >&2; exit 1; }
again=$(slurm sbatch --parsable --array=0 --open-mode=append --cpus-per-task=4 \
  --chdir="$work/limited" --output="$work/limited/task_%a.log" \
  "$here/shards.sbatch" "${batch[@]}")
echo "submitted again as job $again"
for _ in $(seq 1500); do
  [[ -z $(slurm squeue -h -j "$again" 2>/dev/null) ]] && break
  sleep 0.2
done
"$vemt" merge "$work/limited/shard_0.jsonl" --out "$work/limited.jsonl"
cmp "$work/limited.jsonl" "$work/whole.jsonl" ||
  { echo "FAIL: the continued run differs from the batch run without Slurm" >&2; exit 1; }
echo "stopped by the time limit and continued, it equals the batch run without Slurm, byte for byte"
echo "== passed in $((SECONDS - started)) s"
