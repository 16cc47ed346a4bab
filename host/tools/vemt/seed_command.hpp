// `vemt seed`: a fresh random seed for --seed.
#pragma once

#include "arguments.hpp"

namespace vemt_cli {

extern const CommandSpec kSeedSpec;

int seed_command(const Arguments& args);

}  // namespace vemt_cli
