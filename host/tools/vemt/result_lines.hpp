// Result lines: one JSON object per instance of a batch, one line each (JSON Lines).
//
// A line starts with the instance's identity, then holds the fields of `vemt run --json`:
//
//   {"index":7,"seed":"<64 hex digits>","track":"num_items=50,density=25","shard":"1/3",
//    "outcome":"error",...,"wall_time_ms":0.812,"build":{...}}
//
// A module loaded with --unchecked adds "unchecked":true after "build".
//
// "shard" is present only in the output of a shard (`--shard I/N`, N above 1); `vemt merge`
// takes it out again, so merged shards equal the unsharded batch byte for byte. The timing
// fields are the only ones that differ between two runs of one batch (`--no-timing` leaves
// them out).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch_instances.hpp"
#include "vemt_host/outcome.hpp"
#include "vemt_host/results_file.hpp"
#include "vemt_json/value.hpp"

namespace vemt_cli {

// The member names of a line that say which instance it is, and those that vary run to run.
inline constexpr std::string_view kIdentityFields[] = {"index", "seed", "track", "shard"};
inline constexpr std::string_view kTimingFields[] = {"wall_time_ms"};

// How the lines of one batch are written.
struct LineFormat {
  Shard shard;
  bool with_timing = true;
  std::string build;       // the module's build fingerprint as JSON (build_report.hpp)
  bool unchecked = false;  // the module was loaded with --unchecked: each line says so
};

// The line of `instance`, newline included.
std::string result_line(const Instance& instance, const vemt_host::CallOutcome& outcome,
                        const LineFormat& format);

// `line` without its "shard" member.
std::string without_shard(std::string_view line, const Shard& shard);

using vemt_host::line_label;
using vemt_host::ResultLine;
using vemt_host::ResultsFile;

// Reads a results file of at most `max_bytes` bytes (its first line the batch's description,
// when it has one). Throws
// InputError naming the file and line of a line that is not a result line (not JSON, or without
// a valid identity). A last line without its newline is reported through `cut_short`, not read.
ResultsFile read_results(std::string_view path, std::uint64_t max_bytes);

// Reads a results file that must describe itself and be complete: throws InputError for a
// file without a description (written by an older vemt) or cut short, saying what `command`
// needs.
ResultsFile read_described_results(std::string_view path, std::string_view command,
                                   std::uint64_t max_bytes);

}  // namespace vemt_cli
