// Reading the vemt command's inputs: seeds, tracks, budgets and files. Each reader throws
// InputError with one clear line when its input is unusable.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "arguments.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/batch.hpp"

namespace vemt_cli {

// 64 hex digits, the 32 seed bytes in order.
vemt_challenges::knapsack::Seed parse_seed(std::string_view hex);

// The "num_items=N,density=D" form, refused when generating it would fault (a density above
// 100 with at least one item) or hold more memory than is available now.
vemt_challenges::knapsack::Track parse_generable_track(std::string_view text);

// Refuses a batch whose calls, `jobs` at once, would hold more instance memory together than is
// available now: each running call holds its own instance, so the largest ones are counted
// once per call that can run at the same time.
void check_instances_fit(std::span<const vemt_host::Instance> instances, std::size_t jobs);

// The challenge that a seed (64 hex digits) and a generable track fix.
vemt_challenges::knapsack::Challenge generate_challenge(std::string_view seed_hex,
                                                        std::string_view track_text);

// A non-negative decimal fuel budget that fits in signed 64 bits.
std::int64_t parse_budget(std::string_view text);

// A non-negative decimal count that fits in unsigned 64 bits, the value of `option`.
std::uint64_t parse_count(std::string_view option, std::string_view text);

// The kinds of file the command reads, each with a size limit of its own.
enum class InputFile { kChallenge, kSolution, kHyperparameters, kSeeds, kResults };

// Raises (or lowers) the size limit of every input file of a command.
inline constexpr OptionSpec kMaxInputBytesOption{
    "max-input-bytes", "N",
    "refuse input files of more than N bytes (default per kind: challenge 1 GiB, solution 256 "
    "MiB, hyperparameters 16 MiB, seeds 64 MiB, results 4 GiB)"};

// The size limit of `kind`: --max-input-bytes where given, else the kind's default.
std::uint64_t input_size_limit(InputFile kind, const Arguments& args);
std::uint64_t default_input_size_limit(InputFile kind);

// The whole of a file of at most `max_bytes` bytes. A regular file is refused by its size before
// any of it is read, a pipe as soon as it has delivered more; a device (/dev/zero, a terminal)
// or a directory is refused as it is, since it has no size to check.
std::string read_file(std::string_view path, InputFile kind, std::uint64_t max_bytes);

// A challenge file as `vemt generate` writes it, refused unless its lists have the sizes its
// num_items promises: a solver that relies on them would index past a list.
vemt_challenges::knapsack::Challenge read_challenge_file(std::string_view path,
                                                         std::uint64_t max_bytes);

// A solution file: JSON {"items": [...]}, or the base64 text form, bare or as a JSON string.
// A text form of more than `max_items` items is refused as soon as its count is decoded.
vemt_challenges::knapsack::Solution read_solution_file(std::string_view path,
                                                       std::uint64_t max_bytes,
                                                       std::uint64_t max_items);

// The challenge of --seed and --track, or of --challenge (one of the two ways, not both).
vemt_challenges::knapsack::Challenge challenge_of(const Arguments& args, std::string_view command);

// The hyperparameter text of --hyperparameters or --hyperparameters-file, if either is given.
std::optional<std::string> hyperparameters_of(const Arguments& args, std::string_view command);

// The wall-clock limit of an isolated call without --timeout: long enough for any call a
// benchmark makes, short enough that a call stuck in a loop does not hold a run for good.
inline constexpr std::chrono::seconds kDefaultTimeout{600};

// --timeout: a non-negative number of seconds, fractions allowed, up to a year; 0 for none.
std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view text);

// The call's wall-clock limit: --timeout where given, else the default.
std::optional<std::chrono::nanoseconds> timeout_of(const Arguments& args);

// --memory-limit: a positive number of bytes.
std::uint64_t parse_memory_limit(std::string_view text);

}  // namespace vemt_cli
