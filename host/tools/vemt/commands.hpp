// The vemt subcommands. Each returns the process's exit status and throws InputError for
// bad usage or input.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "arguments.hpp"

namespace vemt_cli {

// Exit statuses of the vemt command.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // the module, or the evaluation, returned an error
inline constexpr int kExitUsage = 2;    // bad usage or input

// Fuel budget of `vemt run` without --fuel: large enough for any real call.
inline constexpr std::int64_t kDefaultBudget = 1'000'000'000'000;

struct Command {
  const CommandSpec& command_spec;
  int (*run)(const Arguments& args);
};

std::span<const Command> commands();

}  // namespace vemt_cli
