// `vemt generate`: the challenge that a seed and a track fix.
#pragma once

#include "arguments.hpp"

namespace vemt_cli {

extern const CommandSpec kGenerateSpec;
int generate_command(const Arguments& args);

}  // namespace vemt_cli
