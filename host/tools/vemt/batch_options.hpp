// The options that `vemt batch` and `vemt verify` share: how each call runs, and how many at
// once.
#pragma once

#include <string_view>

#include "arguments.hpp"
#include "batch_runner.hpp"

namespace vemt_cli {

inline constexpr OptionSpec kJobsOption{"jobs", "N",
                                        "run N calls at once (default: the cores available)", 'j'};
inline constexpr OptionSpec kHyperparametersOption{"hyperparameters", "TEXT",
                                                   "the hyperparameter text (default: none)"};
inline constexpr OptionSpec kHyperparametersFileOption{"hyperparameters-file", "FILE",
                                                       "read the hyperparameter text from FILE"};
inline constexpr OptionSpec kTimeoutOption{"timeout", "SECONDS",
                                           "wall-clock limit of each call (default: none)"};
inline constexpr OptionSpec kNoSandboxOption{
    "no-sandbox", "", "run the calls' children without their seccomp filter"};
inline constexpr OptionSpec kMemoryLimitOption{
    "memory-limit", "BYTES", "limit on the bytes a call holds at once (default: none)"};

// The settings of `args` (the budget is left to the caller). The hyperparameter text is kept
// in `storage`, which must outlive the settings.
BatchCallSettings call_settings_of(const Arguments& args, std::string_view command,
                                   std::optional<std::string>& storage);

}  // namespace vemt_cli
