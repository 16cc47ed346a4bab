// What the report and the comparison read of a results file: per instance its identity, how it
// ended, the fuel, best value and wall time, and the error; per file the settings it records:
// its description (module, build note, hyperparameters, budget, limits, tracks, seeds, shard,
// vemt version) or, in a file written before descriptions existed, its lines' build and budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemt_cli {

struct InstanceRun {
  std::uint64_t index = 0;
  std::string seed;   // 64 hex digits
  std::string track;  // the track's text form
  std::string outcome;
  std::optional<std::int64_t> fuel_used;   // absent when the call ended without its meters
  std::optional<std::int64_t> best_value;  // absent without an admissible solution
  std::optional<double> wall_time_ms;      // absent in a file written with --no-timing
  std::string error;                       // empty when the instance ended ok
};

struct ResultsView {
  std::string path;
  std::vector<InstanceRun> runs;    // in file order
  std::vector<std::string> tracks;  // in order of first appearance
  // Each recorded setting with its distinct values, in order of appearance, objects flattened:
  // "module build compiler" → {"Debian Clang 14.0.6"}, "budget" → {"1000000000000"}.
  std::vector<std::pair<std::string, std::vector<std::string>>> settings;
};

// Reads a results file of at most `max_bytes` bytes; throws InputError as read_results does, and
// for a file cut short.
ResultsView read_results_view(std::string_view path, std::uint64_t max_bytes);

}  // namespace vemt_cli
