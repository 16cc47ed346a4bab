/*
 * Translates the call options into one settings object, starting from its defaults and overwriting
 * what the command line gives.
 */
#include "batch_options.hpp"

#include <charconv>

#include "inputs.hpp"

namespace vemt_cli {
namespace {

std::size_t parse_jobs(std::string_view text) {
  std::size_t jobs = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), jobs);
  // The end check rejects trailing text such as "4x", and zero is refused because no call could
  // ever start.
  if (error != std::errc() || end != text.data() + text.size() || jobs == 0) {
    throw InputError("--jobs needs a whole number of at least 1, got '" + std::string(text) + "'");
  }
  return jobs;
}

}  // namespace

BatchCallSettings call_settings_of(const Arguments& args, std::string_view command,
                                   std::optional<std::string>& storage) {
  BatchCallSettings settings;
  // Assigned before the settings take the text from it, and not to be changed afterwards.
  storage = hyperparameters_of(args, command);
  settings.isolation.sandbox = !args.has(kNoSandboxOption.name);
  if (storage) settings.request.hyperparameter_text = *storage;
  if (const auto timeout = args.value(kTimeoutOption.name)) {
    settings.isolation.timeout = parse_timeout(*timeout);
  }
  if (const auto limit = args.value(kMemoryLimitOption.name)) {
    settings.isolation.memory_limit = parse_memory_limit(*limit);
  }
  const auto jobs = args.value(kJobsOption.name);
  // Without --jobs, as many calls run as there are cores this process may use.
  settings.jobs = jobs ? parse_jobs(*jobs) : available_cores();
  return settings;
}

}  // namespace vemt_cli
