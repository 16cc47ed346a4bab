/*
 * Runs a module's profile twin once and shows where the fuel went. profile_command resolves the
 * twin's path, checks it before loading, builds the challenge and the request, and makes the call
 * either in this process or isolated. The result then passes three gates: the ending must be ok or
 * error, a profile must have come back, and it must agree with the outcome. Past these, the folded
 * stacks and the flame graph go to their files first, and print_profile writes tables or JSON to
 * standard output last.
 */
#include "profile_command.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "build_report.hpp"
#include "call_options.hpp"
#include "check.hpp"
#include "commands.hpp"
#include "flame_graph.hpp"
#include "inputs.hpp"
#include "outcome_report.hpp"
#include "profile_report.hpp"
#include "vemt_host/printable_text.hpp"
#include "vemt_host/profile.hpp"
#include "vemt_host/profiled_call.hpp"

namespace vemt_cli {
namespace {

namespace knapsack = vemt_challenges::knapsack;

constexpr OptionSpec kProfileOptions[] = {
    kSeedOption,
    kTrackOption,
    kChallengeOption,
    kFuelOption,
    kHyperparametersOption,
    kHyperparametersFileOption,
    kTimeoutOption,
    kNoSandboxOption,
    kMaxSolutionsOption,
    kMaxSolutionItemsOption,
    kMaxInputBytesOption,
    {"in-process", "", "developer mode: load and call the twin unconfined in this process"},
    {"all", "", "list every function (and line), not the top 20"},
    {"lines", "", "also list the hottest source lines"},
    {"folded", "FILE", "write the stacks in folded form ('a;b;c FUEL' lines) to FILE"},
    {"svg", "FILE", "write a flame graph of the stacks, one self-contained SVG, to FILE"},
    {"json", "", "print the outcome and the whole profile as one JSON object"},
    kUncheckedOption,
};

}  // namespace

// Defined outside the unnamed namespace and declared extern in profile_command.hpp; without that
// declaration a namespace-scope const would have internal linkage and other sources could not link
// to it.
const CommandSpec kProfileSpec{
    .name = "profile",
    .positional = "MODULE",
    .synopsis =
        "MODULE (--seed HEX --track TRACK | --challenge FILE) [--fuel N]\n"
        "       [--hyperparameters TEXT | --hyperparameters-file FILE] [--timeout SECONDS]\n"
        "       [--no-sandbox] [--in-process] [--all] [--lines] [--folded FILE] [--svg FILE]\n"
        "       [--max-solutions N] [--max-solution-items N] [--max-input-bytes N] [--json]\n"
        "       [--unchecked]",
    .summary = "Runs the module's profile twin once and shows which functions spent the fuel.",
    .details =
        "MODULE is a module (its twin libNAME.profile.so is looked for next to it) or a twin.\n"
        "The twin is built from the same code with the same blocks and costs, so it spends\n"
        "exactly the module's fuel; it also records which function and source line every\n"
        "block's cost belongs to, and who called whom. The call runs as 'vemt run' runs it.\n"
        "Exit status: 0 the profile is shown (whatever the module answered); 1 the profile\n"
        "does not add up to the call's fuel, and is not shown; 2 bad usage or input, or no\n"
        "twin; a call that ends otherwise exits as 'vemt run' does.\n",
    .options = kProfileOptions,
};

namespace {

// Replaces the content of an existing file, in binary mode so that line feeds are written
// unchanged.
void write_output_file(std::string_view path, const std::string& content) {
  std::ofstream out{std::string(path), std::ios::binary};
  out << content;
  // Closing flushes what is still buffered and records a failure in the stream, so the single test
  // below covers opening, writing and flushing; tested before the close, a late write error would
  // be missed.
  out.close();
  if (!out) throw InputError("cannot write '" + std::string(path) + "'");
}

// Two lines and a blank one, such as "outcome: ok" and "fuel: used 1200, signature 77". The reason
// passes through printable_text before it is shown.
std::string call_summary(const vemt_host::CallOutcome& outcome) {
  std::string out = "outcome: ";
  out += outcome.ok() ? "ok" : "error: " + vemt_host::printable_text(outcome.reason());
  out += "\nfuel: used " + std::to_string(outcome.fuel_used()) + ", signature " +
         std::to_string(outcome.runtime_signature) + "\n\n";
  return out;
}

// With --json the object is the whole output: --all and --lines are not consulted, and the
// unchecked state is a member of it, not a note ahead of it. In text form --all lengthens both
// tables.
void print_profile(const Arguments& args, const vemt_host::Profile& profile,
                   const vemt_host::CallOutcome& outcome, bool unchecked) {
  if (args.has("json")) {
    std::fputs((with_unchecked_member(profile_json(profile, outcome), unchecked) + "\n").c_str(),
               stdout);
    return;
  }
  std::string out = std::string(unchecked ? kUncheckedNote : "") + call_summary(outcome) +
                    function_table(profile, args.has("all"));
  if (args.has("lines")) out += "\n" + line_table(profile, args.has("all"));
  std::fputs(out.c_str(), stdout);
}

}  // namespace

int profile_command(const Arguments& args) {
  const std::string path = take_value(vemt_host::profile_twin_path(args.positional()));
  const bool unchecked = check_before_loading(args, path, vemt_host::ModuleKind::profile_twin,
                                              {"in-process", "no-sandbox"});
  // The in-process call below receives no isolation settings, so these options are refused, not
  // silently ignored.
  for (const char* option : {"timeout", "no-sandbox"}) {
    if (args.has("in-process") && args.has(option)) {
      throw InputError("'vemt profile --in-process' cannot take --" + std::string(option));
    }
  }
  if (args.has("in-process")) warn_unconfined("profile");
  const knapsack::Challenge challenge = challenge_of(args, "profile");
  // Passed to call_request_of by reference and declared ahead of the request, so it outlives the
  // call and any view of its text that the request may hold stays valid.
  std::optional<std::string> hyperparameters;
  const vemt_host::CallRequest request = call_request_of(args, "profile", hyperparameters);
  const vemt_host::ProfiledCall call =
      take_value(args.has("in-process")
                     ? vemt_host::run_profiled_call_in_process(path, challenge, request)
                     : vemt_host::run_profiled_call(path, challenge, request, isolation_of(args)));
  const vemt_host::CallOutcome& outcome = call.outcome;
  // An error ending goes on: the module answered and its fuel can still be shown, with exit status
  // 0. Other endings stop here with the status that belongs to them.
  if (outcome.ending != vemt_host::Ending::ok && outcome.ending != vemt_host::Ending::error) {
    std::fprintf(stderr, "vemt: the call ended %s, so it has no profile: %s\n",
                 std::string(vemt_host::ending_name(outcome.ending)).c_str(),
                 vemt_host::printable_text(outcome.reason()).c_str());
    return exit_status(outcome.ending);
  }
  if (!call.profile) {
    std::fprintf(stderr, "vemt: %s\n", std::string(call.profile.error().message()).c_str());
    return kExitFailure;
  }
  const vemt_host::Profile& profile = call.profile.value();
  // Comes before any output, so --folded and --svg files are not written from a profile that
  // contradicts the call's outcome.
  if (const std::optional<std::string> reason = vemt_host::profile_disagreement(profile, outcome)) {
    std::fprintf(stderr, "vemt: %s; the profile is not shown\n", reason->c_str());
    return kExitFailure;
  }
  if (const auto folded = args.value("folded")) {
    write_output_file(*folded, vemt_host::folded_stacks(profile));
  }
  if (const auto svg = args.value("svg")) {
    // Takes the name from the argument as typed, not from the resolved twin: for "mods/libfoo.so"
    // and 1200 fuel the title is "Fuel of libfoo.so: 1200".
    const std::string module_name = std::filesystem::path(args.positional()).filename().string();
    write_output_file(*svg, flame_graph_svg(profile, "Fuel of " + module_name + ": " +
                                                         std::to_string(outcome.fuel_used())));
  }
  print_profile(args, profile, outcome, unchecked);
  return kExitSuccess;
}

}  // namespace vemt_cli
