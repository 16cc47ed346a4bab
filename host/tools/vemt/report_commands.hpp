// The subcommands that read results files for people: `vemt report` and `vemt compare`.
#pragma once

#include "arguments.hpp"

namespace vemt_cli {

extern const CommandSpec kReportSpec;
int report_command(const Arguments& args);

extern const CommandSpec kCompareSpec;
int compare_command(const Arguments& args);

}  // namespace vemt_cli
