// `vemt profile`: one call of a module's profile twin, and where its fuel went.
#pragma once

#include "arguments.hpp"

namespace vemt_cli {

extern const CommandSpec kProfileSpec;
int profile_command(const Arguments& args);

}  // namespace vemt_cli
