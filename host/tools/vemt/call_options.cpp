/*
 * Turns the parsed options of a call into the host library's settings, for one call or for a
 * batch. The two request builders share solution_limits_of, and the batch one adds isolation_of
 * and jobs_of. An option left out keeps the default of the settings struct or of this tool, and
 * malformed job counts end in InputError.
 */
#include "call_options.hpp"

#include <charconv>

#include "commands.hpp"
#include "inputs.hpp"

namespace vemt_cli {
namespace {

// The whole text must be the number: "8x" stops the parse early, "-1" fails for an unsigned type,
// and a value too large sets the error. Zero is refused because a batch with no calls running
// would never advance.
std::size_t parse_jobs(std::string_view text) {
  std::size_t jobs = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), jobs);
  if (error != std::errc() || end != text.data() + text.size() || jobs == 0) {
    throw InputError("--jobs needs a whole number of at least 1, got '" + std::string(text) + "'");
  }
  return jobs;
}

}  // namespace

vemt_host::CallRequest call_request_of(const Arguments& args, std::string_view command,
                                       std::optional<std::string>& storage) {
  storage = hyperparameters_of(args, command);
  const auto fuel = args.value(kFuelOption.name);
  return {
      .budget = fuel ? parse_budget(*fuel) : kDefaultBudget,
      .hyperparameter_text = storage,
      .solution_limits = solution_limits_of(args),
  };
}

vemt_host::SolutionLimits solution_limits_of(const Arguments& args) {
  vemt_host::SolutionLimits limits;
  if (const auto solutions = args.value(kMaxSolutionsOption.name)) {
    limits.solutions = parse_count("--max-solutions", *solutions);
  }
  if (const auto items = args.value(kMaxSolutionItemsOption.name)) {
    limits.items = parse_count("--max-solution-items", *items);
    // Clears the share that grows with the challenge, so the given number alone is the limit.
    limits.items_per_item = 0;
  }
  return limits;
}

vemt_host::IsolationOptions isolation_of(const Arguments& args) {
  vemt_host::IsolationOptions options;
  options.timeout = timeout_of(args);
  if (const auto limit = args.value(kMemoryLimitOption.name)) {
    options.memory_limit = parse_memory_limit(*limit);
  }
  options.sandbox = !args.has(kNoSandboxOption.name);
  return options;
}

std::size_t jobs_of(const Arguments& args) {
  const auto jobs = args.value(kJobsOption.name);
  return jobs ? parse_jobs(*jobs) : vemt_host::available_cores();
}

vemt_host::BatchCallSettings call_settings_of(const Arguments& args, std::string_view command,
                                              std::optional<std::string>& storage) {
  vemt_host::BatchCallSettings settings;
  storage = hyperparameters_of(args, command);
  if (storage) settings.request.hyperparameter_text = *storage;
  settings.request.solution_limits = solution_limits_of(args);
  settings.isolation = isolation_of(args);
  settings.jobs = jobs_of(args);
  return settings;
}

}  // namespace vemt_cli
