#!/bin/sh
# One shard of a vemt batch per task of a Slurm job array: task I of N runs shard I/N and writes
# shard_I.jsonl in the job's folder. Every run of a task continues that file with --resume, so a
# task that Slurm requeues after losing its node, or that is submitted again after a time limit
# stopped it, keeps the lines already written and runs only the rest.
#
#   sbatch --array=0-7 --requeue --open-mode=append shards.sbatch MODULE BATCH_OPTIONS...
#
# MODULE and the batch options (--track, --seeds, --fuel, ...) are the same for every task;
# `vemt` must be on PATH of the nodes, and the module and the folder on a shared file system.
echo "shard $SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT on $(hostname)," \
  "restart ${SLURM_RESTART_COUNT:-0}" >&2
exec vemt batch "$@" -j "${SLURM_CPUS_PER_TASK:-1}" \
  --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" \
  --out "shard_$SLURM_ARRAY_TASK_ID.jsonl" --resume
