#!/bin/bash
# Metered/plain instructions per call of the metering kernels, counted by callgrind: the same
# on every run and unmoved by what else the machine does, where the time ratios of
# metering_ratios move by a few percent. Instructions are not time (a metering update often
# issues beside the work it counts), so this complements the time ratios, it does not replace
# them.
#
#   bench/metering/instruction_ratios.sh [BUILD_DIR] [CALLS]
#
# BUILD_DIR defaults to build/default, CALLS (per build and workload) to 3. Each workload runs
# under callgrind on its own, counting only inside its function of each build (callees, the
# shared allocator and the C library included). Needs valgrind and ../shared (VEMT_SHARED_DIR).
set -euo pipefail

build=${1:-build/default}
calls=${2:-3}
ratios=$build/bench/metering/metering_ratios
export VEMT_SHARED_DIR=${VEMT_SHARED_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)/shared}

if ! command -v valgrind > /dev/null; then
  echo "instruction_ratios: valgrind is not installed (apt-get install valgrind)" >&2
  exit 2
fi
[ -x "$ratios" ] || { echo "instruction_ratios: no $ratios; build the tree first" >&2; exit 2; }

# workload  function each build runs it in
workloads="json_twitter kernel_read_json
json_canada kernel_read_json
json_citm_catalog kernel_read_json
json_generated_1MiB kernel_read_json
entry_point_{} entry_point
knapsack_dp_n200 kernel_knapsack_dp
sort_greedy_n200 kernel_sort_greedy
hash_walk_4096 kernel_hash_walk
generate_n1000_d25 kernel_generate
tight_loop_1M kernel_tight_loop
branch_and_bound_n1000_100k kernel_branch_and_bound
local_search_n1000_100k kernel_local_search
virtual_calls_n1000_100k kernel_virtual_calls
function_calls_n1000_100k kernel_function_calls
move_operators_n1000_100k kernel_move_operators
scored_moves_n1000_100k kernel_scored_moves
dp_decisions_n200 kernel_knapsack_dp_decisions
string_building_1000 kernel_string_building
map_set_10k kernel_map_set
string_keys_10k kernel_string_keys
allocations_10k kernel_allocations"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Instructions inside `function` over `calls` calls of one build of one workload.
count() {
  local name=$1 function=$2 build=$3
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$function" \
    --callgrind-out-file=/dev/null "$ratios" --only "$name" --calls "$calls" --build "$build" \
    > /dev/null 2> "$out/err" ||
    { echo "instruction_ratios: $name ($build) failed under callgrind:" >&2; cat "$out/err" >&2; exit 1; }
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$out/err"
}

printf '%-28s %16s %16s %9s\n' workload plain_instr metered_instr ratio
while read -r name function; do
  plain=$(count "$name" "$function" plain)
  metered=$(count "$name" "$function" metered)
  awk -v name="$name" -v p="$plain" -v m="$metered" -v calls="$calls" \
    'BEGIN { printf "%-28s %16.0f %16.0f %9.3f\n", name, p / calls, m / calls, m / p }'
done <<< "$workloads"
