#include "profile_command.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "build_report.hpp"
#include "check.hpp"
#include "commands.hpp"
#include "flame_graph.hpp"
#include "inputs.hpp"
#include "outcome_report.hpp"
#include "profile_report.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/isolated_call.hpp"
#include "vemt_host/profile.hpp"

namespace vemt_cli {
namespace {

namespace knapsack = vemt_challenges::knapsack;

constexpr OptionSpec kProfileOptions[] = {
    {"seed", "HEX", "the instance's seed: 64 hex digits"},
    {"track", "TRACK", "the instance's track: num_items=N,density=D"},
    {"challenge", "FILE", "the challenge as JSON, as 'vemt generate' writes it"},
    {"fuel", "N", "the fuel budget (default 10^12)"},
    {"hyperparameters", "TEXT", "the hyperparameter text (default: none)"},
    {"hyperparameters-file", "FILE", "read the hyperparameter text from FILE"},
    {"timeout", "SECONDS", "kill the call after SECONDS of wall-clock time (outcome timed_out)"},
    {"no-sandbox", "", "run the call's child without its seccomp filter"},
    {"in-process", "", "call entry_point in this process (for debuggers)"},
    {"all", "", "list every function (and line), not the top 20"},
    {"lines", "", "also list the hottest source lines"},
    {"folded", "FILE", "write the stacks in folded form ('a;b;c FUEL' lines) to FILE"},
    {"svg", "FILE", "write a flame graph of the stacks, one self-contained SVG, to FILE"},
    {"json", "", "print the outcome and the whole profile as one JSON object"},
    kUncheckedOption,
};

// The first line of a record the child sends when it could not read the profile.
constexpr std::string_view kUnreadable = "unreadable profile\n";

}  // namespace

const CommandSpec kProfileSpec{
    .name = "profile",
    .positional = "MODULE",
    .synopsis =
        "MODULE (--seed HEX --track TRACK | --challenge FILE) [--fuel N]\n"
        "       [--hyperparameters TEXT | --hyperparameters-file FILE] [--timeout SECONDS]\n"
        "       [--no-sandbox] [--in-process] [--all] [--lines] [--folded FILE] [--svg FILE]\n"
        "       [--json]",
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

bool is_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The twin of `path`: itself when it is one (libNAME.profile.so), else the one next to it.
std::string twin_path(const std::string& path) {
  constexpr std::string_view kSuffix = ".so";
  constexpr std::string_view kTwinSuffix = ".profile.so";
  if (path.ends_with(kTwinSuffix)) return path;
  const std::string stem =
      path.ends_with(kSuffix) ? path.substr(0, path.size() - kSuffix.size()) : path;
  const std::string twin = stem + std::string(kTwinSuffix);
  if (!is_file(twin)) {
    throw InputError("'" + path + "' has no profile twin ('" + twin +
                     "' is missing): build it with vemt_add_module(NAME ... PROFILE)");
  }
  return twin;
}

// What the child sends after the call: the profile's record.
std::string profile_after_call(const vemt_host::Module& twin) {
  vemt::Result<vemt_host::Profile> profile = vemt_host::read_profile(twin);
  if (!profile) return std::string(kUnreadable) + std::string(profile.error().message());
  return vemt_host::profile_record(profile.value());
}

struct ProfiledCall {
  vemt_host::CallOutcome outcome;
  vemt::Result<vemt_host::Profile> profile;
};

ProfiledCall call_in_process(const std::string& path, const knapsack::Challenge& challenge,
                             const vemt_host::CallRequest& request) {
  vemt::Result<vemt_host::Module> twin = vemt_host::Module::load(path);
  if (!twin) throw InputError(std::string(twin.error().message()));
  vemt_host::reset_profile(twin.value());
  vemt_host::CallOutcome outcome = vemt_host::run_call(twin.value(), challenge, request);
  return {std::move(outcome), vemt_host::read_profile(twin.value())};
}

ProfiledCall call_isolated(const std::string& path, const knapsack::Challenge& challenge,
                           const vemt_host::CallRequest& request, const Arguments& args) {
  vemt::Result<vemt_host::Zygote> zygote = vemt_host::Zygote::load(path);
  if (!zygote) throw InputError(std::string(zygote.error().message()));
  // The profile runtime only: forget what the twin's load-time code recorded, in the state
  // every child starts from.
  vemt_host::reset_profile(zygote.value().module());
  vemt_host::IsolationOptions options;
  options.sandbox = !args.has("no-sandbox");
  if (const auto timeout = args.value("timeout")) options.timeout = parse_timeout(*timeout);
  options.after_call = profile_after_call;
  vemt::Result<vemt_host::CallOutcome> outcome =
      vemt_host::run_isolated_call(zygote.value(), challenge, request, options);
  if (!outcome) throw InputError(std::string(outcome.error().message()));
  const std::optional<std::string>& record = outcome.value().extra_record;
  vemt::Result<vemt_host::Profile> profile =
      !record ? vemt::Error::fixed("the call's child sent no profile")
      : record->starts_with(kUnreadable)
          ? vemt::Error::formatted(record->substr(kUnreadable.size()))
          : vemt_host::parse_profile_record(*record);
  return {std::move(outcome).value(), std::move(profile)};
}

// Why the profile cannot stand for the call, or nothing when it can.
std::optional<std::string> disagreement(const vemt_host::Profile& profile,
                                        const vemt_host::CallOutcome& outcome) {
  if (profile.exhausted) return "the twin's profile memory ran out; the profile is incomplete";
  const std::int64_t fuel = outcome.fuel_used();
  for (const auto& [what, total] : {std::pair{"functions", profile.frame_fuel()},
                                    std::pair{"source lines", profile.line_fuel()}}) {
    if (total != fuel) {
      return "the profile's " + std::string(what) + " account for " + std::to_string(total) +
             " fuel, but the call used " + std::to_string(fuel);
    }
  }
  return std::nullopt;
}

void write_output_file(std::string_view path, const std::string& content) {
  std::ofstream out{std::string(path), std::ios::binary};
  out << content;
  out.close();
  if (!out) throw InputError("cannot write '" + std::string(path) + "'");
}

std::string call_summary(const vemt_host::CallOutcome& outcome) {
  std::string out = "outcome: ";
  out += outcome.ok() ? "ok" : "error: " + outcome.reason();
  out += "\nfuel: used " + std::to_string(outcome.fuel_used()) + ", signature " +
         std::to_string(outcome.runtime_signature) + "\n\n";
  return out;
}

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
  const std::string path = twin_path(args.positional());
  const bool unchecked = check_before_loading(args, path, vemt_host::ModuleKind::profile_twin,
                                              {"in-process", "no-sandbox"});
  for (const char* option : {"timeout", "no-sandbox"}) {
    if (args.has("in-process") && args.has(option)) {
      throw InputError("'vemt profile --in-process' cannot take --" + std::string(option));
    }
  }
  const knapsack::Challenge challenge = challenge_of(args, "profile");
  const std::optional<std::string> hyperparameters = hyperparameters_of(args, "profile");
  const auto fuel = args.value("fuel");
  const vemt_host::CallRequest request{
      .budget = fuel ? parse_budget(*fuel) : kDefaultBudget,
      .hyperparameter_text = hyperparameters,
  };
  const ProfiledCall call = args.has("in-process") ? call_in_process(path, challenge, request)
                                                   : call_isolated(path, challenge, request, args);
  const vemt_host::CallOutcome& outcome = call.outcome;
  if (outcome.ending != vemt_host::Ending::ok && outcome.ending != vemt_host::Ending::error) {
    std::fprintf(stderr, "vemt: the call ended %s, so it has no profile: %s\n",
                 std::string(vemt_host::ending_name(outcome.ending)).c_str(),
                 outcome.reason().c_str());
    return exit_status(outcome.ending);
  }
  if (!call.profile) {
    std::fprintf(stderr, "vemt: %s\n", std::string(call.profile.error().message()).c_str());
    return kExitFailure;
  }
  const vemt_host::Profile& profile = call.profile.value();
  if (const std::optional<std::string> reason = disagreement(profile, outcome)) {
    std::fprintf(stderr, "vemt: %s; the profile is not shown\n", reason->c_str());
    return kExitFailure;
  }
  if (const auto folded = args.value("folded")) {
    write_output_file(*folded, vemt_host::folded_stacks(profile));
  }
  if (const auto svg = args.value("svg")) {
    const std::string module_name = std::filesystem::path(args.positional()).filename().string();
    write_output_file(*svg, flame_graph_svg(profile, "Fuel of " + module_name + ": " +
                                                         std::to_string(outcome.fuel_used())));
  }
  print_profile(args, profile, outcome, unchecked);
  return kExitSuccess;
}

}  // namespace vemt_cli
