/*
 * Makes one call of a module and prints how it ended, as text or as JSON. The arguments become a
 * challenge and a call request, which go either to a zygote's forked child or, with --in-process,
 * to a direct call in this process. Both paths return the same CallOutcome, so the report and the
 * exit status are made in one place. Bad combinations of options and failed loads leave the
 * helpers before a report is written.
 */
#include "run_command.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "build_report.hpp"
#include "call_options.hpp"
#include "check.hpp"
#include "commands.hpp"
#include "inputs.hpp"
#include "outcome_report.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/isolated_call.hpp"
#include "vemt_host/module.hpp"

namespace vemt_cli {
namespace {

namespace knapsack = vemt_challenges::knapsack;

// The names of the two flags written out here are the strings passed to args.has below, so a
// renamed entry must be renamed there as well.
constexpr OptionSpec kRunOptions[] = {
    kSeedOption,
    kTrackOption,
    kChallengeOption,
    kFuelOption,
    kHyperparametersOption,
    kHyperparametersFileOption,
    {"json", "", "print the outcome as one JSON object"},
    kTimeoutOption,
    kMemoryLimitOption,
    kNoSandboxOption,
    kMaxSolutionsOption,
    kMaxSolutionItemsOption,
    kMaxInputBytesOption,
    {"in-process", "", "developer mode: load and call the module unconfined in this process"},
    kUncheckedOption,
};

}  // namespace

// The header's extern declaration gives this constant external linkage, which a const at namespace
// scope lacks by default. It therefore stands between the two unnamed namespaces and not inside
// one.
const CommandSpec kRunSpec{
    .name = "run",
    .positional = "MODULE",
    .synopsis =
        "MODULE (--seed HEX --track TRACK | --challenge FILE) [--fuel N]\n"
        "       [--hyperparameters TEXT | --hyperparameters-file FILE] [--json]\n"
        "       [--timeout SECONDS] [--memory-limit BYTES] [--no-sandbox] [--in-process]\n"
        "       [--max-solutions N] [--max-solution-items N] [--max-input-bytes N] [--unchecked]",
    .summary =
        "Calls the module's entry_point once, in a child process, on a generated or given "
        "challenge.",
    .details =
        "The module is loaded in a sandboxed zygote process; the call's child, forked from it,\n"
        "starts from the module's load-time state and runs under a seccomp filter (no files,\n"
        "network, processes, exec or new executable code).\n"
        "Outcomes and exit statuses: ok 0, error 1, out_of_fuel 87, crashed 3, timed_out 4,\n"
        "memory_limit 5, tampered 6, sandbox 7, load_failed 8, child_failed 9,\n"
        "solution_limit 10; bad usage or input 2.\n"
        "--in-process is a developer mode for debuggers: the module's load-time code and the\n"
        "call run in vemt itself, unconfined and without limits (--timeout, --memory-limit and\n"
        "--no-sandbox are refused); a module that runs out of fuel ends vemt (status 87).\n",
    .options = kRunOptions,
};

namespace {

vemt_host::CallOutcome call_in_process(const Arguments& args, const knapsack::Challenge& challenge,
                                       const vemt_host::CallRequest& request) {
  // These options act on the child process, which does not exist here. Refusing them keeps a user
  // from believing that a limit is in force.
  for (const char* option : {"timeout", "memory-limit", "no-sandbox"}) {
    if (args.has(option)) {
      throw InputError("'vemt run --in-process' cannot take --" + std::string(option));
    }
  }
  // The warning comes before the load because loading already runs the module's load-time code in
  // this process.
  warn_unconfined("run");
  const vemt_host::Module module = take_value(vemt_host::Module::load(args.positional()));
  return vemt_host::run_call(module, challenge, request);
}

vemt_host::CallOutcome call_isolated(const Arguments& args, const knapsack::Challenge& challenge,
                                     const vemt_host::CallRequest& request) {
  const vemt_host::IsolationOptions options = isolation_of(args);
  // The sandbox choice is needed twice: the zygote takes it when it loads the module, and the call
  // gets it again within options.
  const vemt_host::Zygote zygote =
      take_value(vemt_host::Zygote::load(args.positional(), {.sandbox = options.sandbox}));
  return take_value(vemt_host::run_isolated_call(zygote, challenge, request, options));
}

}  // namespace

int run_command(const Arguments& args) {
  // Stays ahead of both call paths, since either one loads the module.
  const bool unchecked = check_before_loading(
      args, args.positional(), vemt_host::ModuleKind::module, {"in-process", "no-sandbox"});
  const knapsack::Challenge challenge = challenge_of(args, "run");
  // Filled by call_request_of and kept in this scope, so that its text lives until the call is
  // over, whatever the request refers to.
  std::optional<std::string> hyperparameters;
  const vemt_host::CallRequest request = call_request_of(args, "run", hyperparameters);
  const vemt_host::CallOutcome outcome = args.has("in-process")
                                             ? call_in_process(args, challenge, request)
                                             : call_isolated(args, challenge, request);
  // The JSON form gets its build member and then the unchecked mark wrapped around the outcome,
  // plus a line feed. The text form gets no added line feed, only the note when unchecked.
  const std::string report =
      args.has("json") ? with_unchecked_member(with_build_member(outcome_json(outcome),
                                                                 build_json(args.positional())),
                                               unchecked) +
                             "\n"
                       : outcome_text(outcome) + std::string(unchecked ? kUncheckedNote : "");
  std::fputs(report.c_str(), stdout);
  // The status follows the ending of the call, so a report that was printed normally can still
  // come with a nonzero status, such as 4 for a timeout.
  return exit_status(outcome.ending);
}

}  // namespace vemt_cli
