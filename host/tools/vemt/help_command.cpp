#include "help_command.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "check.hpp"
#include "commands.hpp"
#include "exit_status.hpp"
#include "vemt_host/isolated_call.hpp"

namespace vemt_cli {

namespace {

constexpr OptionSpec kHelpOptions[] = {kUncheckedOption};

}  // namespace

const CommandSpec kHelpSpec{
    .name = "help",
    .positional = "MODULE",
    .synopsis = "MODULE",
    .summary = "Prints the module's help text.",
    .details =
        "The text is printed by the module's help, called as 'vemt run' calls entry_point: in\n"
        "a child of the sandboxed zygote.\n"
        "Exit status: 0 printed, 2 bad usage or input, or standard output cannot be written;\n"
        "a call that ends otherwise exits as 'vemt run' does.\n",
    .options = kHelpOptions,
};

int help_command(const Arguments& args) {
  if (check_before_loading(args, args.positional())) {
    std::fputs(("vemt: " + std::string(kUncheckedNote)).c_str(), stderr);
  }
  // help is a call like entry_point: in a child of the module's zygote, its output passed on
  // to standard output.
  const vemt_host::Zygote zygote = take_value(vemt_host::Zygote::load(args.positional()));
  std::fflush(stdout);
  const vemt_host::CallOutcome outcome =
      take_value(vemt_host::run_isolated_help(zygote, {.module_output_fd = STDOUT_FILENO}));
  if (!outcome.ok()) {
    std::fprintf(stderr, "vemt: help: %s: %s\n",
                 std::string(vemt_host::ending_name(outcome.ending)).c_str(),
                 outcome.reason().c_str());
  }
  // The help text is the command's output, as a run's report is.
  if (outcome.output_lost) return report_unwritable_output();
  return exit_status(outcome.ending);
}

}  // namespace vemt_cli
