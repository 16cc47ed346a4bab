// The subcommands for many instances: `vemt batch`, `vemt verify` and `vemt merge`.
#pragma once

#include "arguments.hpp"

namespace vemt_cli {

extern const CommandSpec kBatchSpec;
int batch_command(const Arguments& args);

extern const CommandSpec kVerifySpec;
int verify_command(const Arguments& args);

extern const CommandSpec kMergeSpec;
int merge_command(const Arguments& args);

}  // namespace vemt_cli
