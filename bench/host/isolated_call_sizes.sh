#!/usr/bin/env bash
# The isolated call's cost at 100, 1,000 and 10,000 items in two builds, in one run: each
# build's isolated_call_bench runs BM_IsolatedCallAtSize, the builds alternating ROUNDS times, and
# the median time per call of each build and size is shown, with each build's ratio of 10,000
# items to 100 (goal: at most 1.5).
#
# Usage: bench/host/isolated_call_sizes.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]
#   Each BUILD is a build folder of the tree whose bench/host/isolated_call_bench has
#   BM_IsolatedCallAtSize.
set -euo pipefail

before=$1
after=$2
rounds=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for round in $(seq "$rounds"); do
  for build in before after; do
    dir=${!build}
    "$dir/bench/host/isolated_call_bench" --benchmark_filter='BM_IsolatedCallAtSize' \
      --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null |
      awk -F, -v build="$build" '/^"BM_IsolatedCallAtSize/ {
        split($1, name, "items:"); sub(/\/.*/, "", name[2]); sub(/"/, "", name[2])
        print build, name[2], $3 }' >>"$work/times"
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '%-8s %10s %10s %10s %12s\n' build "n=100" "n=1000" "n=10000" "10000/100"
for build in before after; do
  line=$(printf '%-8s' "$build")
  declare -A at=()
  for n in 100 1000 10000; do
    at[$n]=$(awk -v b="$build" -v n="$n" '$1 == b && $2 == n { print $3 }' "$work/times" | median)
    line+=$(awk -v t="${at[$n]}" 'BEGIN { printf " %8.3fms", t / 1e6 }')
  done
  line+=$(awk -v a="${at[10000]}" -v b="${at[100]}" 'BEGIN { printf " %12.2f", a / b }')
  echo "$line"
done
