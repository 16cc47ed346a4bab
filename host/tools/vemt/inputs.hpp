// Reading the vemt command's inputs: seeds, tracks, budgets and files. Each reader throws
// InputError with one clear line when its input is unusable.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "arguments.hpp"
#include "vemt_challenges/knapsack/mod.hpp"

namespace vemt_cli {

// 64 hex digits, the 32 seed bytes in order.
vemt_challenges::knapsack::Seed parse_seed(std::string_view hex);

// The "num_items=N,density=D" form, refused when generating it would fault (a density above
// 100 with at least one item) or hold more memory than is available now.
vemt_challenges::knapsack::Track parse_generable_track(std::string_view text);

// The challenge that a seed (64 hex digits) and a generable track fix.
vemt_challenges::knapsack::Challenge generate_challenge(std::string_view seed_hex,
                                                        std::string_view track_text);

// A non-negative decimal fuel budget that fits in signed 64 bits.
std::int64_t parse_budget(std::string_view text);

// A non-negative decimal count that fits in unsigned 64 bits, the value of `option`.
std::uint64_t parse_count(std::string_view option, std::string_view text);

std::string read_file(std::string_view path);

// A challenge file as `vemt generate` writes it.
vemt_challenges::knapsack::Challenge read_challenge_file(std::string_view path);

// Refuses a challenge whose list sizes disagree with `num_items`, before a solver that relies
// on them indexes past a list. Evaluation checks its own reads and reports them as its result.
void check_challenge_shape(std::string_view path,
                           const vemt_challenges::knapsack::Challenge& challenge);

// A solution file: JSON {"items": [...]}, or the base64 text form, bare or as a JSON string.
// A text form of more than `max_items` items is refused as soon as its count is decoded.
vemt_challenges::knapsack::Solution read_solution_file(std::string_view path,
                                                       std::uint64_t max_items);

// The challenge of --seed and --track, or of --challenge (one of the two ways, not both).
vemt_challenges::knapsack::Challenge challenge_of(const Arguments& args, std::string_view command);

// The hyperparameter text of --hyperparameters or --hyperparameters-file, if either is given.
std::optional<std::string> hyperparameters_of(const Arguments& args, std::string_view command);

// --timeout: a positive number of seconds, fractions allowed, up to a year.
std::chrono::nanoseconds parse_timeout(std::string_view text);

// --memory-limit: a positive number of bytes.
std::uint64_t parse_memory_limit(std::string_view text);

}  // namespace vemt_cli
