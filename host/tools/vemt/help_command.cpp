#include "help_command.hpp"

#include <cstdio>
#include <string>

#include "check.hpp"
#include "commands.hpp"
#include "vemt_host/module.hpp"

namespace vemt_cli {

namespace {

constexpr OptionSpec kHelpOptions[] = {kUncheckedOption};

}  // namespace

const CommandSpec kHelpSpec{
    .name = "help",
    .positional = "MODULE",
    .synopsis = "MODULE",
    .summary = "Prints the module's help text.",
    .details = "",
    .options = kHelpOptions,
};

int help_command(const Arguments& args) {
  if (check_before_loading(args, args.positional())) {
    std::fputs(("vemt: " + std::string(kUncheckedNote)).c_str(), stderr);
  }
  const vemt_host::Module module = take_value(vemt_host::Module::load(args.positional()));
  // The module writes through the same C streams as this process.
  std::fflush(stdout);
  module.help();
  return kExitSuccess;
}

}  // namespace vemt_cli
