// The table of vemt subcommands. Each returns the process's exit status (exit_status.hpp) and
// throws InputError for bad usage or input.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "arguments.hpp"
#include "exit_status.hpp"

namespace vemt_cli {

// Fuel budget of `vemt run` without --fuel: large enough for any real call.
inline constexpr std::int64_t kDefaultBudget = 1'000'000'000'000;

struct Command {
  const CommandSpec& command_spec;
  int (*run)(const Arguments& args);
};

std::span<const Command> commands();

// Says on standard error, for every --in-process call, that the module runs unconfined in
// this process: a developer mode, never a way to run modules one does not trust.
void warn_unconfined(std::string_view command);

// Says that standard output could not be written and returns the status for it: a command's
// output is its result, so a failed write is an error, not a silent success.
int report_unwritable_output();

}  // namespace vemt_cli
