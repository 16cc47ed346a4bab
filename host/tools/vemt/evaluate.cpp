/*
 * Scores a solution against a challenge and prints the total or the reason for rejection.
 * evaluate_command reads the challenge first, because the default limit on solution items is
 * derived from it, then reads the solution under that limit. The one evaluation result decides
 * both what print_result writes and the exit status.
 */
#include "evaluate.hpp"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "commands.hpp"
#include "inputs.hpp"
#include "vemt_challenges/knapsack/solution_text.hpp"
#include "vemt_json/writer.hpp"

namespace vemt_cli {
namespace {

namespace knapsack = vemt_challenges::knapsack;

constexpr OptionSpec kEvaluateOptions[] = {
    {"challenge", "FILE", "the challenge as JSON, as 'vemt generate' writes it"},
    {"solution", "FILE", "JSON {\"items\": [...]}, or the base64 text form"},
    {"max-solution-items", "N",
     "refuse a solution text of more than N items (default 8 per item of the challenge + 1024)"},
    {"json", "", "print {\"value\": N} or {\"error\": TEXT} as one JSON object"},
    kMaxInputBytesOption,
};

// A given option replaces the derived limit entirely, whether it is higher or lower. By the
// option's help text, a challenge of 100 items defaults to 8 * 100 + 1024 = 1824.
std::uint64_t solution_item_limit(const Arguments& args, const knapsack::Challenge& challenge) {
  if (const auto given = args.value("max-solution-items")) {
    return parse_count("--max-solution-items", *given);
  }
  return knapsack::solution_item_limit(challenge);
}

// A rejection goes to standard output too, since it is an answer of the command just as a total
// is.
void print_result(const vemt::Result<std::uint32_t>& total, bool json) {
  if (json) {
    std::string out;
    if (total) {
      out = "{\"value\":" + std::to_string(total.value()) + "}\n";
    } else {
      out = "{\"error\":";
      vemt_json::append_json_string(out, total.error().message());
      out += "}\n";
    }
    std::fputs(out.c_str(), stdout);
  } else if (total) {
    std::printf("%" PRIu32 "\n", total.value());
  } else {
    const std::string_view message = total.error().message();
    // The length is passed explicitly because a string_view need not end in a null character.
    std::printf("%.*s\n", static_cast<int>(message.size()), message.data());
  }
}

}  // namespace

const CommandSpec kEvaluateSpec{
    .name = "evaluate",
    .positional = "",
    .synopsis =
        "--challenge FILE --solution FILE [--max-solution-items N] [--max-input-bytes N] [--json]",
    .summary = "Prints the solution's total value, or why it is rejected (exit status 1).",
    .details =
        "A solution in the base64 text form is refused (exit status 2) as soon as it declares\n"
        "more items than the limit, before it is decompressed any further.\n",
    .options = kEvaluateOptions,
};

int evaluate_command(const Arguments& args) {
  const knapsack::Challenge challenge = read_challenge_file(
      args.required("challenge"), input_size_limit(InputFile::kChallenge, args));
  const knapsack::Solution solution =
      read_solution_file(args.required("solution"), input_size_limit(InputFile::kSolution, args),
                         solution_item_limit(args, challenge));
  const vemt::Result<std::uint32_t> total = challenge.evaluate_total_value(solution);
  print_result(total, args.has("json"));
  // The status is the same with and without --json, so a script can test it without parsing the
  // output.
  return total ? kExitSuccess : kExitFailure;
}

}  // namespace vemt_cli
