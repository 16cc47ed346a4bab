// `vemt evaluate`: the total value of a solution to a challenge, or why it is rejected.
#pragma once

#include "arguments.hpp"

namespace vemt_cli {

extern const CommandSpec kEvaluateSpec;
int evaluate_command(const Arguments& args);

}  // namespace vemt_cli
