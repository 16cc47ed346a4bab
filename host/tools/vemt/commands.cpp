#include "commands.hpp"

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>

#include "check.hpp"
#include "inputs.hpp"
#include "vemt/abi.hpp"
#include "vemt_challenges/knapsack/json_form.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/module.hpp"
#include "vemt_json/writer.hpp"

namespace vemt_cli {
namespace {

namespace knapsack = vemt_challenges::knapsack;

constexpr OptionSpec kSeedOption{"seed", "HEX", "the instance's seed: 64 hex digits"};
constexpr OptionSpec kTrackOption{"track", "TRACK", "the instance's track: num_items=N,density=D"};

constexpr OptionSpec kRunOptions[] = {
    kSeedOption,
    kTrackOption,
    {"challenge", "FILE", "the challenge as JSON, as 'vemt generate' writes it"},
    {"fuel", "N", "the fuel budget (default 10^12)"},
    {"hyperparameters", "TEXT", "the hyperparameter text (default: none)"},
    {"hyperparameters-file", "FILE", "read the hyperparameter text from FILE"},
    {"json", "", "print the outcome as one JSON object"},
};
constexpr OptionSpec kGenerateOptions[] = {kSeedOption, kTrackOption};
constexpr OptionSpec kEvaluateOptions[] = {
    {"challenge", "FILE", "the challenge as JSON, as 'vemt generate' writes it"},
    {"solution", "FILE", "JSON {\"items\": [...]}, or the base64 text form"},
};

constexpr CommandSpec kRunSpec{
    .name = "run",
    .positional = "MODULE",
    .synopsis =
        "MODULE (--seed HEX --track TRACK | --challenge FILE) [--fuel N]\n"
        "       [--hyperparameters TEXT | --hyperparameters-file FILE] [--json]",
    .summary = "Calls the module's entry_point once on a generated or given challenge.",
    .details =
        "Exit status: 0 success, 1 the module returned an error, 2 bad usage or input.\n"
        "A module that exhausts its budget prints its runtime signature and ends the\n"
        "process itself with exit status 87.\n",
    .options = kRunOptions,
};
constexpr CommandSpec kHelpSpec{
    .name = "help",
    .positional = "MODULE",
    .synopsis = "MODULE",
    .summary = "Prints the module's help text.",
    .details = "",
    .options = {},
};
constexpr CommandSpec kGenerateSpec{
    .name = "generate",
    .positional = "",
    .synopsis = "--seed HEX --track TRACK",
    .summary = "Prints the challenge that the seed and track fix, as JSON.",
    .details = "",
    .options = kGenerateOptions,
};
constexpr CommandSpec kEvaluateSpec{
    .name = "evaluate",
    .positional = "",
    .synopsis = "--challenge FILE --solution FILE",
    .summary = "Prints the solution's total value, or why it is rejected (exit status 1).",
    .details = "",
    .options = kEvaluateOptions,
};

vemt_host::Module load_module(std::string_view path) {
  vemt::Result<vemt_host::Module> module = vemt_host::Module::load(path);
  if (!module) throw InputError(std::string(module.error().message()));
  return std::move(module).value();
}

knapsack::Challenge generated_challenge(const Arguments& args) {
  const knapsack::Seed seed = parse_seed(args.required("seed"));
  const knapsack::Track track = parse_generable_track(args.required("track"));
  return knapsack::Challenge::generate_instance(seed, track);
}

knapsack::Challenge challenge_of_run(const Arguments& args) {
  const bool generated = args.has("seed") || args.has("track");
  if (generated == args.has("challenge")) {
    throw InputError("'vemt run' needs either --seed and --track, or --challenge");
  }
  if (generated) return generated_challenge(args);
  const std::string_view path = args.required("challenge");
  knapsack::Challenge challenge = read_challenge_file(path);
  check_challenge_shape(path, challenge);
  return challenge;
}

std::optional<std::string> hyperparameters_of_run(const Arguments& args) {
  const auto text = args.value("hyperparameters");
  const auto file = args.value("hyperparameters-file");
  if (text && file) {
    throw InputError("'vemt run' takes --hyperparameters or --hyperparameters-file, not both");
  }
  if (text) return std::string(*text);
  if (file) return read_file(*file);
  return std::nullopt;
}

void append_number(std::string& out, std::string_view key, auto number) {
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(number);
}

std::string outcome_json(const vemt_host::CallOutcome& outcome) {
  std::string out = "{\"result\":";
  if (outcome.ok()) {
    out += "{\"ok\":true}";
  } else {
    out += "{\"ok\":false,\"error\":";
    vemt_json::append_json_string(out, *outcome.error_message);
    out += "}";
  }
  append_number(out, "budget", outcome.budget);
  append_number(out, "fuel_remaining", outcome.fuel_remaining);
  append_number(out, "fuel_used", outcome.fuel_used());
  append_number(out, "signature", outcome.runtime_signature);
  append_number(out, "curr_memory_usage", outcome.memory.current);
  append_number(out, "total_memory_usage", outcome.memory.total);
  append_number(out, "max_memory_usage", outcome.memory.peak);
  out += ",\"solutions\":[";
  for (std::size_t i = 0; i < outcome.solutions.size(); ++i) {
    out += i == 0 ? "{\"items\":[" : ",{\"items\":[";
    const std::vector<std::uint64_t>& items = outcome.solutions[i].items;
    for (std::size_t j = 0; j < items.size(); ++j) {
      if (j > 0) out += ",";
      out += std::to_string(items[j]);
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

void print_report(const vemt_host::CallOutcome& outcome) {
  if (outcome.ok()) {
    std::printf("result: ok\n");
  } else {
    const std::string& message = *outcome.error_message;
    std::printf("result: error: %.*s\n", static_cast<int>(message.size()), message.data());
  }
  std::printf("fuel: used %" PRId64 " of %" PRId64 ", remaining %" PRId64 "\n", outcome.fuel_used(),
              outcome.budget, outcome.fuel_remaining);
  std::printf("runtime signature: %" PRIu64 "\n", outcome.runtime_signature);
  std::printf("memory: current %" PRId64 " B, total %" PRId64 " B, peak %" PRId64 " B\n",
              outcome.memory.current, outcome.memory.total, outcome.memory.peak);
  std::printf("solutions: %zu\n", outcome.solutions.size());
}

int run_command(const Arguments& args) {
  const knapsack::Challenge challenge = challenge_of_run(args);
  const std::optional<std::string> hyperparameters = hyperparameters_of_run(args);
  const auto fuel = args.value("fuel");
  const vemt_host::CallRequest request{
      .budget = fuel ? parse_budget(*fuel) : kDefaultBudget,
      .hyperparameter_text = hyperparameters,
  };
  const vemt_host::Module module = load_module(args.positional());
  const vemt_host::CallOutcome outcome = vemt_host::run_call(module, challenge, request);
  if (args.has("json")) {
    std::fputs(outcome_json(outcome).c_str(), stdout);
  } else {
    print_report(outcome);
  }
  return outcome.ok() ? kExitSuccess : kExitFailure;
}

int help_command(const Arguments& args) {
  const vemt_host::Module module = load_module(args.positional());
  // The module writes through the same C streams as this process.
  std::fflush(stdout);
  module.help();
  return kExitSuccess;
}

int generate_command(const Arguments& args) {
  const knapsack::Challenge challenge = generated_challenge(args);
  std::fputs((knapsack::challenge_to_json(challenge) + "\n").c_str(), stdout);
  return kExitSuccess;
}

int evaluate_command(const Arguments& args) {
  const knapsack::Challenge challenge = read_challenge_file(args.required("challenge"));
  const knapsack::Solution solution = read_solution_file(args.required("solution"));
  const vemt::Result<std::uint32_t> total = challenge.evaluate_total_value(solution);
  if (!total) {
    const std::string_view message = total.error().message();
    std::printf("%.*s\n", static_cast<int>(message.size()), message.data());
    return kExitFailure;
  }
  std::printf("%" PRIu32 "\n", total.value());
  return kExitSuccess;
}

constexpr Command kCommands[] = {
    {kRunSpec, run_command},           {kHelpSpec, help_command},
    {kGenerateSpec, generate_command}, {kEvaluateSpec, evaluate_command},
    {kCheckSpec, check_command},
};

}  // namespace

std::span<const Command> commands() {
  return kCommands;
}

}  // namespace vemt_cli
