// Results files: what `vemt batch` writes, `vemt verify`, `merge` and `--resume` check, and
// `vemt report` and `vemt compare` read.
//
// A results file is JSON Lines. Its first line is the batch's description, one object whose
// first member is "vemt_results" (the format's version); every further line is the result of
// one instance (see `ResultLine`). The description holds what is needed to run the batch
// again: the module's SHA-256 and build note, the hyperparameter text, budget and limits, the
// tracks, the seeds (derived from a base seed, or listed), the shard, and the vemt version:
//
//   {"vemt_results":1,"vemt_version":"0.1.0","module":{"sha256":"…","build":{…}},
//    "unchecked":false,"hyperparameters":{"sha256":"…","text":"{}"},"budget":1000000000000,
//    "timeout_ns":null,"memory_limit":null,
//    "solution_limits":{"solutions":100000,"items":1048576,"items_per_item":1024},
//    "sandbox":true,"timing":true,
//    "tracks":["num_items=50,density=25"],"seeds":{"base":"…","count":20},"shard":"0/1"}
//
// Resuming appends lines under the same description; merging shards writes their common
// description with the shard "0/1". Files written before descriptions existed have none: they
// are read (`description` absent) for reports, and refused where the description is needed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemt/error.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/batch.hpp"
#include "vemt_json/value.hpp"

namespace vemt_host {

inline constexpr std::uint64_t kResultsFormatVersion = 1;

// The seeds of a batch: `count` derived from `base` (batch.hpp), or the `listed` ones.
struct BatchSeeds {
  std::optional<vemt_challenges::knapsack::Seed> base;
  std::uint64_t count = 0;
  std::vector<vemt_challenges::knapsack::Seed> listed;

  std::vector<vemt_challenges::knapsack::Seed> seeds() const;
  bool operator==(const BatchSeeds&) const = default;
};

struct BatchDescription {
  std::string vemt_version;
  std::string module_sha256;  // 64 lowercase hex digits
  std::string build_json;     // the module's build note as JSON text, "null" when it has none
  bool unchecked = false;
  std::optional<std::string> hyperparameters;  // the bytes the module was given, if any
  std::int64_t budget = 0;
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<std::uint64_t> memory_limit;
  // A file written before the limits were recorded ran without them; it is read with the
  // defaults, the limits a run of it now has.
  SolutionLimits solution_limits;
  bool sandbox = true;
  bool with_timing = true;  // whether the lines hold wall times
  std::vector<vemt_challenges::knapsack::Track> tracks;
  BatchSeeds seeds;
  Shard shard;

  // Instances of the whole batch, every shard's.
  std::uint64_t batch_size() const noexcept;
  // The instances of this description's shard, in order.
  std::vector<Instance> instances() const;
  // The members as (key, JSON text) in the order they are written, "vemt_results" first.
  std::vector<std::pair<std::string, std::string>> fields() const;
};

// The description as its line, newline included.
std::string description_line(const BatchDescription& description);

// A member that two descriptions hold differently, with both values as JSON.
struct FieldDifference {
  std::string field;
  std::string left;
  std::string right;
};

// The first member in which `left` and `right` differ; "shard" is skipped when `ignore_shard`.
std::optional<FieldDifference> first_difference(const BatchDescription& left,
                                                const BatchDescription& right,
                                                bool ignore_shard = false);

// Lowercase hex of the SHA-256 of `bytes`, and of a file's contents.
std::string sha256_hex(std::string_view bytes);
vemt::Result<std::string> file_sha256(std::string_view path);

// One instance's result: its identity, then the fields of `vemt run --json`.
struct ResultLine {
  Instance instance;
  std::optional<Shard> shard;
  vemt_json::Object fields;  // the whole line, identity included
  std::string text;          // the line as read, newline included
  std::size_t line_number = 0;
};

struct ResultsFile {
  // Absent in a file written before descriptions existed.
  std::optional<BatchDescription> description;
  std::vector<ResultLine> lines;
  // Bytes of the description and `lines`: the file up to the end of its last complete line.
  std::size_t complete_bytes = 0;
  // Whether the file ends in a line without its newline (a write cut short by a kill).
  bool cut_short = false;

  // The number of the line after the last complete one: the line cut short, if any.
  std::size_t next_line_number() const noexcept { return lines.size() + (description ? 2 : 1); }
};

// Reads the contents of a results file, read from `path`. Fails naming
// the line that is not a result line (not JSON, or without a valid identity), or whose
// description cannot be read. A last line without its newline is reported through
// `cut_short`, not read.
vemt::Result<ResultsFile> parse_results(std::string_view path, std::string_view contents);

// "'PATH' line N".
std::string line_label(std::string_view path, std::size_t line_number);

// "I/N" with N at least 1 and I below N.
vemt::Result<Shard> parse_shard(std::string_view text);

}  // namespace vemt_host
