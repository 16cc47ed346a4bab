#!/usr/bin/env bash
# Throughput of `vemt batch` on a module whose call is about a millisecond of metered work:
# instances per second at -j 1, 2, 4, 8, 14 (up to the cores available), each worker count's ratio
# to -j 1 (goal: at least 0.75 x N), and the batch machinery's own cost per instance at -j 1
# (wall time per instance minus the calls' own wall times; goal: under 1 ms).
#
# The CPU time per instance (of all the batch's processes) shows whether more workers cost more
# work per instance; when it stays flat, a ratio below N means the machine had no free cores.
#
# The worker counts are run interleaved, ROUNDS times each, and the median of each is shown,
# so that a burst of load on a shared machine does not fall on one count only. Given a second
# build (BEFORE_DIR), each round runs both builds at each count, one after the other, and a last
# table shows the instances per second of BUILD_DIR over those of BEFORE_DIR at each count.
#
# Usage: bench/host/batch_throughput.sh [BUILD_DIR] [INSTANCES] [ROUNDS] [BEFORE_DIR]
#   BUILD_DIR defaults to build/default (after `cmake --build --preset default`).
set -euo pipefail

builds=("${1:-build/default}")
instances=${2:-400}
rounds=${3:-5}
[[ -n ${4:-} ]] && builds=("$4" "${builds[0]}")
for build in "${builds[@]}"; do
  for file in "$build/host/vemt" "$build/tests/host/libhost_greedy_module.so"; do
    [[ -e $file ]] || { echo "missing $file: build the default preset first" >&2; exit 2; }
  done
done

cores=$(nproc)
counts=()
for n in 1 2 4 8 14; do ((n <= cores)) && counts+=("$n"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one batch with N workers; prints its wall time in ns, the sum of the calls' wall times in
# ns, and the CPU time of the batch and all its processes (workers and calls) in ms.
run_batch() {
  local build=$1 n=$2 out=$work/j$2.jsonl
  rm -f "$out"
  local TIMEFORMAT='%3U %3S' cpu
  cpu=$({ time "$build/host/vemt" batch "$build/tests/host/libhost_greedy_module.so" \
    --track num_items=50,density=25 --seeds "$instances" \
    -j "$n" --out "$out" --summary "$work/summary.json" 2>/dev/null; } 2>&1 |
    awk '{printf "%.0f", ($1 + $2) * 1000}')
  local wall
  wall=$(sed 's/.*"wall_time_ns":\([0-9]*\).*/\1/' "$work/summary.json")
  local calls
  calls=$(sed 's/.*"wall_time_ms":\([0-9.]*\).*/\1/' "$out" | awk '{s += $1} END {printf "%.0f", s * 1e6}')
  echo "$wall $calls $cpu"
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Other work on the machine takes cores from the workers: the figures are read against it.
load_before=$(cut -d' ' -f1 /proc/loadavg)
declare -A walls overheads cpus
for ((round = 0; round < rounds; ++round)); do
  for n in "${counts[@]}"; do
    for b in "${!builds[@]}"; do
      read -r wall calls cpu < <(run_batch "${builds[$b]}" "$n")
      cpus[$b,$n]+="$cpu "
      walls[$b,$n]+="$wall "
      overheads[$b,$n]+="$(((wall - calls) / instances)) "
    done
  done
done

median_of() { tr ' ' '\n' <<<"$1" | grep . | median; }
rate_of() { awk -v w="$(median_of "${walls[$1,$2]}")" -v i="$instances" 'BEGIN {printf "%.0f", i / (w / 1e9)}'; }

echo "vemt batch, $instances instances of about 1 ms each, median of $rounds interleaved rounds," \
  "$cores cores available, load average before and after: $load_before / $(cut -d' ' -f1 /proc/loadavg)"
for b in "${!builds[@]}"; do
  ((${#builds[@]} > 1)) && echo "${builds[$b]}:"
  printf '%4s %14s %10s %12s %18s\n' "-j" "instances/s" "ratio" "goal" "CPU ms/instance"
  base=$(rate_of "$b" "${counts[0]}")
  for n in "${counts[@]}"; do
    rate=$(rate_of "$b" "$n")
    ratio=$(awk -v r="$rate" -v b="$base" 'BEGIN {printf "%.2f", r / b}')
    cpu=$(median_of "${cpus[$b,$n]}")
    printf '%4s %14s %10s %12s %18s\n' "$n" "$rate" "$ratio" ">= $(awk -v n="$n" 'BEGIN {print 0.75 * n}')" \
      "$(awk -v c="$cpu" -v i="$instances" 'BEGIN {printf "%.3f", c / i}')"
  done
  call_ns=$(median_of "${overheads[$b,1]}")
  echo "batch machinery per instance at -j 1 (wall per instance minus the call's own): $(awk -v o="$call_ns" 'BEGIN {printf "%.3f", o / 1e6}') ms (goal < 1 ms)"
done
if ((${#builds[@]} > 1)); then
  printf '%4s %14s\n' "-j" "after/before"
  for n in "${counts[@]}"; do
    printf '%4s %14s\n' "$n" "$(awk -v a="$(rate_of 1 "$n")" -v b="$(rate_of 0 "$n")" 'BEGIN {printf "%.2f", a / b}')"
  done
fi
