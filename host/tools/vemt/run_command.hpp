// `vemt run`: one call of a module's entry_point, in a child process unless asked otherwise.
#pragma once

#include "arguments.hpp"

namespace vemt_cli {

extern const CommandSpec kRunSpec;
int run_command(const Arguments& args);

}  // namespace vemt_cli
