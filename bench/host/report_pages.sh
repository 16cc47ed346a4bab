#!/usr/bin/env bash
# The pages of `vemt report` and `vemt compare --html` for large results files: LINES synthetic
# lines on two tracks (goals at 10^5 lines: built in under 5 s, under 5 MB, loaded and drawn
# in headless Chromium in under 3 s). Two files of the same seeds stand for two solvers; about
# 3% of the instances fail, with errors of a few kinds. Prints, for each page, the median
# build time and the median browser time from navigation to the end of the load event over
# ROUNDS runs (the two pages alternate), and its size.
#
# Usage: bench/host/report_pages.sh [BUILD_DIR] [LINES] [ROUNDS]
#   BUILD_DIR defaults to build/default (after `cmake --build --preset default`).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
lines=${2:-100000}
rounds=${3:-3}
vemt=$build/host/vemt
[[ -e $vemt ]] || { echo "missing $vemt: build the default preset first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$lines" <<'PYTHON'
import json, random, sys
work, lines = sys.argv[1], int(sys.argv[2])
tracks = ["num_items=100,density=25", "num_items=200,density=50"]
errors = ["out of fuel", "timed out after 10 s", "Panic occurred calling solve_challenge"]
build = {"compiler": "Debian Clang 14.0.6", "flags": "-O2 -DNDEBUG", "unit": "module"}
for name, gain in (("a", 0), ("b", 40)):
    rng = random.Random(1)
    with open(f"{work}/{name}.jsonl", "w") as out:
        for index in range(lines):
            track = tracks[index * len(tracks) // lines]
            seed = f"{index:064x}"
            fuel = rng.randint(200000, 250000) * (1 + gain // 10)
            value = rng.randint(29000, 37000) + rng.randint(0, gain)
            line = {"index": index, "seed": seed, "track": track}
            if rng.random() < 0.03:
                line.update(outcome="error", budget=10**12, fuel_used=fuel,
                            error=rng.choice(errors), solutions=[], best_value=None)
            else:
                items = sorted(rng.sample(range(100), 60))
                line.update(outcome="ok", budget=10**12, fuel_used=fuel,
                            solutions=[{"items": items, "value": value}], best_value=value)
            line.update(wall_time_ms=round(rng.uniform(0.7, 2.5), 3), build=build)
            out.write(json.dumps(line, separators=(",", ":")) + "\n")
PYTHON
echo "$lines lines a file, $(stat -c %s "$work/a.jsonl") bytes"

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  awk "BEGIN { print $EPOCHREALTIME - $start }"
}

declare -A build_times load_times
for ((round = 0; round < rounds; round++)); do
  build_times[report]+="$(seconds "$vemt" report "$work/a.jsonl" --out "$work/report.html") "
  build_times[compare]+="$(seconds "$vemt" compare "$work/a.jsonl" "$work/b.jsonl" \
    --html "$work/compare.html") "
  for page in report compare; do
    load_times[$page]+="$(.ci/page_check.py "$work/$page.html" |
      python3 -c 'import json, sys; print(json.load(sys.stdin)["load_ms"])') "
  done
done
for page in report compare; do
  echo "$page: built in $(tr ' ' '\n' <<<"${build_times[$page]}" | grep . | median) s" \
    "(median of $rounds), $(stat -c %s "$work/$page.html") bytes," \
    "loaded and drawn in $(tr ' ' '\n' <<<"${load_times[$page]}" | grep . | median) ms"
done
