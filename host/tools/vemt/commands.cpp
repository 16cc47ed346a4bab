#include "commands.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "batch_commands.hpp"
#include "check.hpp"
#include "evaluate.hpp"
#include "inputs.hpp"
#include "profile_command.hpp"
#include "report_commands.hpp"
#include "run_command.hpp"
#include "seed_command.hpp"
#include "vemt/abi.hpp"
#include "vemt_challenges/knapsack/json_form.hpp"
#include "vemt_host/module.hpp"

namespace vemt_cli {
namespace {

namespace knapsack = vemt_challenges::knapsack;

constexpr OptionSpec kSeedOption{"seed", "HEX", "the instance's seed: 64 hex digits"};
constexpr OptionSpec kTrackOption{"track", "TRACK", "the instance's track: num_items=N,density=D"};

constexpr OptionSpec kGenerateOptions[] = {kSeedOption, kTrackOption};
constexpr OptionSpec kHelpOptions[] = {kUncheckedOption};

constexpr CommandSpec kHelpSpec{
    .name = "help",
    .positional = "MODULE",
    .synopsis = "MODULE",
    .summary = "Prints the module's help text.",
    .details = "",
    .options = kHelpOptions,
};
constexpr CommandSpec kGenerateSpec{
    .name = "generate",
    .positional = "",
    .synopsis = "--seed HEX --track TRACK",
    .summary = "Prints the challenge that the seed and track fix, as JSON.",
    .details = "",
    .options = kGenerateOptions,
};
vemt_host::Module load_module(std::string_view path) {
  vemt::Result<vemt_host::Module> module = vemt_host::Module::load(path);
  if (!module) throw InputError(std::string(module.error().message()));
  return std::move(module).value();
}

int help_command(const Arguments& args) {
  if (check_before_loading(args, args.positional())) {
    std::fputs(("vemt: " + std::string(kUncheckedNote)).c_str(), stderr);
  }
  const vemt_host::Module module = load_module(args.positional());
  // The module writes through the same C streams as this process.
  std::fflush(stdout);
  module.help();
  return kExitSuccess;
}

int generate_command(const Arguments& args) {
  const knapsack::Challenge challenge =
      generate_challenge(args.required("seed"), args.required("track"));
  std::fputs((knapsack::challenge_to_json(challenge) + "\n").c_str(), stdout);
  return kExitSuccess;
}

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

}  // namespace vemt_cli
