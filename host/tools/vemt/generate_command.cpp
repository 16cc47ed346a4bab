/*
 * Generates the knapsack challenge for the required seed and track and prints it as one JSON text
 * with a final newline.
 */
#include "generate_command.hpp"

#include <cstdio>

#include "call_options.hpp"
#include "commands.hpp"
#include "inputs.hpp"
#include "vemt_challenges/knapsack/json_form.hpp"

namespace vemt_cli {
namespace {

namespace knapsack = vemt_challenges::knapsack;

constexpr OptionSpec kGenerateOptions[] = {kSeedOption, kTrackOption};

}  // namespace

const CommandSpec kGenerateSpec{
    .name = "generate",
    .positional = "",
    .synopsis = "--seed HEX --track TRACK",
    .summary = "Prints the challenge that the seed and track fix, as JSON.",
    .details = "",
    .options = kGenerateOptions,
};

int generate_command(const Arguments& args) {
  const knapsack::Challenge challenge =
      generate_challenge(args.required("seed"), args.required("track"));
  // The whole text is built before this single write; the temporary string lives until fputs
  // returns, so its pointer stays valid.
  std::fputs((knapsack::challenge_to_json(challenge) + "\n").c_str(), stdout);
  return kExitSuccess;
}

}  // namespace vemt_cli
