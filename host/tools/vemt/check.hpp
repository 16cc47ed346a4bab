// `vemt check MODULE`: what a host should know about a module before running it.
#pragma once

#include "arguments.hpp"

namespace vemt_cli {

extern const CommandSpec kCheckSpec;
int check_command(const Arguments& args);

}  // namespace vemt_cli
