/*
 * Binds each subcommand's spec to the function that runs it, in one constant table that callers
 * see as a span. It also holds two messages for standard error that commands share.
 */
#include "commands.hpp"

#include <cstdio>

#include "batch_commands.hpp"
#include "check.hpp"
#include "evaluate.hpp"
#include "generate_command.hpp"
#include "help_command.hpp"
#include "profile_command.hpp"
#include "report_commands.hpp"
#include "run_command.hpp"
#include "seed_command.hpp"

namespace vemt_cli {
namespace {

// Each entry refers to its spec instead of copying it, so the table can be constexpr although the
// specs are defined elsewhere.
constexpr Command kCommands[] = {
    {kRunSpec, run_command},           {kHelpSpec, help_command},
    {kGenerateSpec, generate_command}, {kEvaluateSpec, evaluate_command},
    {kCheckSpec, check_command},       {kBatchSpec, batch_command},
    {kVerifySpec, verify_command},     {kMergeSpec, merge_command},
    {kProfileSpec, profile_command},   {kSeedSpec, seed_command},
    {kReportSpec, report_command},     {kCompareSpec, compare_command},
};

}  // namespace

std::span<const Command> commands() {
  return kCommands;
}

void warn_unconfined(std::string_view command) {
  // A string_view need not end in a null character, so the length is passed along.
  std::fprintf(stderr,
               "vemt %.*s --in-process: developer mode, the module's code runs unconfined in "
               "this process\n",
               static_cast<int>(command.size()), command.data());
}

int report_unwritable_output() {
  std::fputs("vemt: cannot write to standard output\n", stderr);
  return kExitUsage;
}

}  // namespace vemt_cli
