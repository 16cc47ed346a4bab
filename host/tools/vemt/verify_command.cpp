// `vemt verify`: re-runs every instance of a results file, isolated and in parallel, and
// compares what the module does now with what the file says it did.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "batch_commands.hpp"
#include "build_report.hpp"
#include "call_options.hpp"
#include "check.hpp"
#include "commands.hpp"
#include "result_lines.hpp"
#include "vemt_json/reader.hpp"
#include "vemt_json/writer.hpp"

namespace vemt_cli {
namespace {

constexpr OptionSpec kVerifyOptions[] = {
    kHyperparametersOption,  kHyperparametersFileOption, kBatchTimeoutOption,
    kBatchMemoryLimitOption, kBatchNoSandboxOption,      kJobsOption,
    kUncheckedOption,
};

}  // namespace

const CommandSpec kVerifySpec{
    .name = "verify",
    .positional = "MODULE RESULTS",
    .synopsis =
        "MODULE RESULTS [--hyperparameters TEXT | --hyperparameters-file FILE]\n"
        "       [--timeout SECONDS] [--memory-limit BYTES] [--no-sandbox] [-j N] [--unchecked]",
    .summary = "Re-runs every instance of a results file and reports what differs.",
    .details =
        "Each line of RESULTS (as 'vemt batch' writes them) is run again with its seed, track\n"
        "and budget; every field but the wall times must come out the same: outcome, fuel,\n"
        "signature, memory counters, error text, solutions and their values. Each difference\n"
        "is printed as instance, field, recorded value and value now.\n"
        "\n"
        "Exit status: 0 every instance confirmed, 1 a difference, 2 bad usage or input.\n",
    .options = kVerifyOptions,
    .min_positionals = 2,
    .max_positionals = 2,
};

namespace {

struct Difference {
  std::string field;
  std::string recorded;
  std::string now;
};

bool compared(std::string_view key) {
  for (std::string_view skipped : kIdentityFields) {
    if (key == skipped) return false;
  }
  for (std::string_view skipped : kTimingFields) {
    if (key == skipped) return false;
  }
  return true;
}

std::string json_text(const vemt_json::Value* value) {
  if (value == nullptr) return "(absent)";
  std::string out;
  vemt_json::append_json(out, *value);
  return out;
}

void diff_values(const std::string& path, const vemt_json::Value* recorded,
                 const vemt_json::Value* now, std::vector<Difference>& out);

void diff_objects(const std::string& prefix, const vemt_json::Object& recorded,
                  const vemt_json::Object& now, bool top_level, std::vector<Difference>& out) {
  for (const vemt_json::Member& member : recorded) {
    if (top_level && !compared(member.key)) continue;
    diff_values(prefix + member.key, &member.value, now.find(member.key), out);
  }
  for (const vemt_json::Member& member : now) {
    if (top_level && !compared(member.key)) continue;
    if (recorded.find(member.key) == nullptr) {
      diff_values(prefix + member.key, nullptr, &member.value, out);
    }
  }
}

// Names the innermost field that differs ("solutions[1].items"), so a one-digit edit points at
// itself; lists of different lengths are reported whole.
void diff_values(const std::string& path, const vemt_json::Value* recorded,
                 const vemt_json::Value* now, std::vector<Difference>& out) {
  if (recorded != nullptr && now != nullptr && *recorded == *now) return;
  if (recorded != nullptr && now != nullptr) {
    const vemt_json::Object* recorded_object = recorded->as_object();
    const vemt_json::Object* now_object = now->as_object();
    if (recorded_object && now_object) {
      diff_objects(path + ".", *recorded_object, *now_object, false, out);
      return;
    }
    const vemt_json::Array* recorded_array = recorded->as_array();
    const vemt_json::Array* now_array = now->as_array();
    if (recorded_array && now_array && recorded_array->size() == now_array->size()) {
      for (std::size_t i = 0; i < recorded_array->size(); ++i) {
        diff_values(path + "[" + std::to_string(i) + "]", &(*recorded_array)[i], &(*now_array)[i],
                    out);
      }
      return;
    }
  }
  out.push_back({path, json_text(recorded), json_text(now)});
}

std::vector<Difference> differences(const ResultLine& recorded, const std::string& now_line) {
  vemt_json::ParseResult now = vemt_json::parse_object(now_line);
  std::vector<Difference> out;
  diff_objects("", recorded.fields, now.value(), true, out);
  return out;
}

std::int64_t budget_of(std::string_view path, const ResultLine& line) {
  const vemt_json::Value* budget = line.fields.find("budget");
  const std::int64_t* signed_budget = budget ? budget->as_i64() : nullptr;
  const std::uint64_t* unsigned_budget = budget ? budget->as_u64() : nullptr;
  if (unsigned_budget && *unsigned_budget <= INT64_MAX) {
    return static_cast<std::int64_t>(*unsigned_budget);
  }
  if (signed_budget && *signed_budget >= 0) return *signed_budget;
  throw InputError(line_label(path, line.line_number) + " has no valid \"budget\"");
}

ResultsFile complete_results(std::string_view path) {
  ResultsFile file = read_results(path);
  if (file.cut_short) {
    throw InputError(line_label(path, file.lines.size() + 1) +
                     " is cut short (no line feed at its end)");
  }
  if (file.lines.empty()) throw InputError("'" + std::string(path) + "' holds no result line");
  return file;
}

}  // namespace

int verify_command(const Arguments& args) {
  const bool unchecked = check_before_loading(
      args, args.positional(), vemt_host::ModuleKind::module, {kBatchNoSandboxOption.name});
  const std::string& results_path = args.positionals()[1];
  const ResultsFile file = complete_results(results_path);
  std::vector<Instance> instances;
  std::vector<std::int64_t> budgets;
  for (const ResultLine& line : file.lines) {
    instances.push_back(line.instance);
    budgets.push_back(budget_of(results_path, line));
  }
  std::optional<std::string> hyperparameters;
  vemt_host::BatchCallSettings settings = call_settings_of(args, "verify", hyperparameters);
  settings.budget_of = [&budgets](std::size_t position) { return budgets[position]; };

  const std::string build = build_json(args.positional());
  const vemt_host::Zygote zygote = take_value(vemt_host::Zygote::load(args.positional()));
  std::size_t differing = 0;
  const vemt_host::InterruptCatcher interrupts;
  const std::size_t ran = take_value(vemt_host::run_in_order(
      zygote, instances, settings,
      [&](std::size_t position, const vemt_host::CallOutcome& outcome) {
        const ResultLine& recorded = file.lines[position];
        return result_line(recorded.instance, outcome,
                           {recorded.shard.value_or(Shard{}), false, build, unchecked});
      },
      [&](std::size_t position, std::string now) {
        const ResultLine& recorded = file.lines[position];
        const std::vector<Difference> found = differences(recorded, now);
        for (const Difference& difference : found) {
          std::printf("instance %llu: %s: recorded %s, now %s\n",
                      static_cast<unsigned long long>(recorded.instance.index),
                      difference.field.c_str(), difference.recorded.c_str(),
                      difference.now.c_str());
        }
        if (!found.empty()) ++differing;
      }));
  if (ran < instances.size()) {
    std::fprintf(stderr, "vemt: interrupted after %zu of %zu instances\n", ran, instances.size());
    return kExitInterrupted;
  }
  if (unchecked) std::fputs(kUncheckedNote.data(), stdout);
  if (differing > 0) {
    std::printf("%zu of %zu instances differ\n", differing, instances.size());
    return kExitFailure;
  }
  std::printf("confirmed %zu instances\n", instances.size());
  return kExitSuccess;
}

}  // namespace vemt_cli
