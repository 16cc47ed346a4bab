// `vemt help MODULE`: the module's help text.
#pragma once

#include "arguments.hpp"

namespace vemt_cli {

extern const CommandSpec kHelpSpec;
int help_command(const Arguments& args);

}  // namespace vemt_cli
