// The options of each kind of call, defined once: a single call (`vemt run`, `vemt profile`)
// and a batch of calls (`vemt batch`, `vemt verify`), and their reading into the host
// library's settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "arguments.hpp"
#include "vemt_host/batch.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/isolated_call.hpp"

namespace vemt_cli {

// The instance of a single call, and what it is called with.
inline constexpr OptionSpec kSeedOption{"seed", "HEX", "the instance's seed: 64 hex digits"};
inline constexpr OptionSpec kTrackOption{"track", "TRACK",
                                         "the instance's track: num_items=N,density=D"};
inline constexpr OptionSpec kChallengeOption{"challenge", "FILE",
                                             "the challenge as JSON, as 'vemt generate' writes it"};
inline constexpr OptionSpec kFuelOption{"fuel", "N", "the fuel budget of a call (default 10^12)"};
inline constexpr OptionSpec kHyperparametersOption{"hyperparameters", "TEXT",
                                                   "the hyperparameter text (default: none)"};
inline constexpr OptionSpec kHyperparametersFileOption{"hyperparameters-file", "FILE",
                                                       "read the hyperparameter text from FILE"};

// The limits of an isolated call, for a single call and for each call of a batch.
inline constexpr OptionSpec kTimeoutOption{
    "timeout", "SECONDS",
    "kill a call after SECONDS of wall-clock time (outcome timed_out; default 600, 0 for none)"};
inline constexpr OptionSpec kMemoryLimitOption{
    "memory-limit", "BYTES",
    "refuse a call's allocations past BYTES held at once (outcome memory_limit; default: none)"};
inline constexpr OptionSpec kNoSandboxOption{
    "no-sandbox", "", "load and call the module without the seccomp filters"};

// What the solutions of a call may add up to, for a single call and for each call of a batch.
inline constexpr OptionSpec kMaxSolutionsOption{
    "max-solutions", "N",
    "end a call that hands over more than N solutions (outcome solution_limit; default 100000)"};
inline constexpr OptionSpec kMaxSolutionItemsOption{
    "max-solution-items", "N",
    "end a call whose solutions hold more than N items together (outcome solution_limit; "
    "default 1024 per item of the challenge + 1048576)"};

// How many calls of a batch run at once.
inline constexpr OptionSpec kJobsOption{"jobs", "N",
                                        "run N calls at once (default: the cores available)", 'j'};

// --fuel, the solution limits and the hyperparameter text; the text is kept in `storage`, which
// must outlive the request.
vemt_host::CallRequest call_request_of(const Arguments& args, std::string_view command,
                                       std::optional<std::string>& storage);

// --max-solutions and --max-solution-items, or the defaults. A number of items given applies
// to every challenge alike.
vemt_host::SolutionLimits solution_limits_of(const Arguments& args);

// --timeout, --memory-limit and --no-sandbox, where the command has them.
vemt_host::IsolationOptions isolation_of(const Arguments& args);

// -j N, or the cores available.
std::size_t jobs_of(const Arguments& args);

// The settings of a batch's calls (the budget is left to the caller). The hyperparameter text
// is kept in `storage`, which must outlive the settings.
vemt_host::BatchCallSettings call_settings_of(const Arguments& args, std::string_view command,
                                              std::optional<std::string>& storage);

}  // namespace vemt_cli
