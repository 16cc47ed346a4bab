// `vemt verify`: re-runs every instance of a results file, isolated and in parallel, and
// compares what the module does now with what the file says it did.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "batch_commands.hpp"
#include "build_report.hpp"
#include "call_options.hpp"
#include "check.hpp"
#include "commands.hpp"
#include "inputs.hpp"
#include "result_lines.hpp"
#include "vemt_json/reader.hpp"
#include "vemt_json/writer.hpp"

namespace vemt_cli {
namespace {

// There are no options for budget, limits or sandbox: recorded_settings takes them from the file's
// description, because a re-run under other settings could differ for that reason alone.
constexpr OptionSpec kVerifyOptions[] = {
    kJobsOption,
    {"partial", "", "confirm the lines the file holds, not that it holds the whole batch"},
    {"any-module", "", "re-run with a module other than the one recorded, saying so"},
    kUncheckedOption,
    kMaxInputBytesOption,
};

}  // namespace

// Both positional bounds must stay at 2, as verify_command reads positionals()[1] on the strength
// of them.
const CommandSpec kVerifySpec{
    .name = "verify",
    .positional = "MODULE RESULTS",
    .synopsis =
        "MODULE RESULTS [-j N] [--partial] [--any-module] [--unchecked] [--max-input-bytes N]",
    .summary = "Re-runs every instance of a results file and reports what differs.",
    .details =
        "RESULTS (as 'vemt batch' writes it) describes its batch: the module's SHA-256, the\n"
        "hyperparameters, budget and limits, the tracks, seeds and shard. MODULE must be the\n"
        "module recorded (unless --any-module). The file must hold every instance of the\n"
        "batch once (unless --partial), each with the index, seed and track the description\n"
        "derives. Each instance is then run again with the recorded settings; every field\n"
        "but the wall times must come out the same: outcome, fuel, signature, memory\n"
        "counters, error text, solutions and their values. Each difference is printed as\n"
        "instance, field, recorded value and value now.\n"
        "\n"
        "Exit status: 0 every instance confirmed, 1 a difference or a file that is not the\n"
        "batch it describes (cut short, instances missing, repeated or not the batch's),\n"
        "2 bad usage or input (a file without a description, another module).\n",
    .options = kVerifyOptions,
    .min_positionals = 2,
    .max_positionals = 2,
};

namespace {

// One field that did not come out the same: its path, such as solutions[1].items, and both sides
// as JSON text, or (absent) for a side that lacks it.
struct Difference {
  std::string field;
  std::string recorded;
  std::string now;
};

// Tells whether a top-level field takes part in the comparison. Wall times change from run to run,
// and the instance's identity is checked by BatchCheck instead. A field added to the result lines
// is compared unless it is put in one of the two lists.
bool compared(std::string_view key) {
  for (std::string_view skipped : kIdentityFields) {
    if (key == skipped) return false;
  }
  for (std::string_view skipped : kTimingFields) {
    if (key == skipped) return false;
  }
  return true;
}

// A null pointer means that the key is missing. The unquoted (absent) cannot be confused with a
// JSON null or with a string of the same letters, which is printed in quotes.
std::string json_text(const vemt_json::Value* value) {
  if (value == nullptr) return "(absent)";
  std::string out;
  vemt_json::append_json(out, *value);
  return out;
}

// Declared ahead because diff_values and diff_objects call each other, one level of nesting at a
// time.
void diff_values(const std::string& path, const vemt_json::Value* recorded,
                 const vemt_json::Value* now, std::vector<Difference>& out);

// The first pass covers every recorded member, the second only those new in now, so a shared
// member is compared once. Recorded {"a":1,"b":2} against {"b":3,"c":4} gives a: 1, (absent); b:
// 2, 3; c: (absent), 4. Members are matched by key, so their order makes no difference. The skip
// list applies at the top level only: a nested member that shares a skipped name is still
// compared.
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
  // Equal subtrees end here, so the code below only descends where something differs.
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
    // Lists of equal length are compared position by position: [5,7] against [5,8] under items
    // yields items[1] alone. With unequal lengths, one inserted element would shift all later ones
    // and flood the output.
    if (recorded_array && now_array && recorded_array->size() == now_array->size()) {
      for (std::size_t i = 0; i < recorded_array->size(); ++i) {
        diff_values(path + "[" + std::to_string(i) + "]", &(*recorded_array)[i], &(*now_array)[i],
                    out);
      }
      return;
    }
  }
  // The end of the descent: a scalar that changed, values of different kinds, a side that is
  // missing, or lists of unequal length.
  out.push_back({path, json_text(recorded), json_text(now)});
}

// The new line is parsed back from its text so that both sides have been through the same writer
// and reader. The returned differences own their strings and do not depend on the parsed line.
std::vector<Difference> differences(const ResultLine& recorded, const std::string& now_line) {
  vemt_json::ParseResult now = vemt_json::parse_object(now_line);
  std::vector<Difference> out;
  diff_objects("", recorded.fields, now.value(), true, out);
  return out;
}

// The rest of the command dereferences file.description without asking, which this check makes
// valid. A file that is cut short passes here; BatchCheck counts that as a problem.
ResultsFile described_results(std::string_view path, std::uint64_t max_bytes) {
  ResultsFile file = read_results(path, max_bytes);
  if (!file.description) {
    throw InputError("'" + std::string(path) +
                     "' does not describe its batch (it was written by an older vemt): run the "
                     "batch again to verify it");
  }
  return file;
}

// Refuses a module other than the recorded one, unless --any-module; then says how it differs.
void check_module(const Arguments& args, const vemt_host::BatchDescription& description) {
  // Compares the file's content, not its name, so a renamed copy of the recorded module is
  // accepted.
  const std::string now = take_value(vemt_host::file_sha256(args.positional()));
  if (now == description.module_sha256) {
    std::printf("module: SHA-256 %s, as recorded\n", now.c_str());
    return;
  }
  if (!args.has("any-module")) {
    throw InputError("'" + args.positional() + "' is not the module the results were made with: " +
                     "its SHA-256 is " + now + ", the recorded one " + description.module_sha256 +
                     " (--any-module re-runs them with it anyway)");
  }
  std::printf("module: SHA-256 %s, not the recorded %s (--any-module)\n", now.c_str(),
              description.module_sha256.c_str());
}

// The lines to run again: those that are instances of the described batch, each once. Prints
// every line that is not, and every instance missing (unless `partial`); counts them.
class BatchCheck {
 public:
  // Sorts the file's lines against the instances that the description derives. Each line gets at
  // most one complaint, from the first test it fails, and joins to_run only if it passes them all.
  BatchCheck(const ResultsFile& file, bool partial) {
    const std::vector<Instance> declared = file.description->instances();
    std::map<std::uint64_t, const Instance*> by_index;
    // The pointers lead into declared, which is local, so this map must not outlive the
    // constructor.
    for (const Instance& instance : declared) by_index.emplace(instance.index, &instance);
    const Shard shard = file.description->shard;
    std::map<std::uint64_t, std::size_t> seen;  // index -> line number
    for (const ResultLine& line : file.lines) {
      const std::uint64_t index = line.instance.index;
      const auto expected = by_index.find(index);
      const std::string where =
          "line " + std::to_string(line.line_number) + ": instance " + std::to_string(index);
      if (expected == by_index.end()) {
        problem(where + " is not an instance of the batch's shard " + shard.to_string());
      } else if (expected->second->seed != line.instance.seed) {
        problem(where + " has another seed than the batch derives for it");
      } else if (expected->second->track != line.instance.track) {
        problem(where + " has another track than the batch's (" +
                expected->second->track.to_string() + ")");
      } else if (line.shard.value_or(Shard{}).to_string() != shard.to_string()) {
        // A line without a shard mark counts as the default Shard, here and in the comparison
        // above.
        problem(where + " is marked shard " + line.shard.value_or(Shard{}).to_string() +
                ", the file's is " + shard.to_string());
      } else if (const auto [it, first] = seen.emplace(index, line.line_number); !first) {
        // A failed emplace keeps the first entry, so the message names the earlier line. Only
        // lines that passed the tests above are entered in seen: an instance whose only line has a
        // wrong seed is thus reported for the seed and, without --partial, listed as missing too.
        problem(where + " again (also on line " + std::to_string(it->second) + ")");
      } else {
        // Points into file.lines, so the ResultsFile must stay alive and unchanged for as long as
        // to_run is used.
        to_run.push_back(&line);
      }
    }
    // Counted with --partial as well: that option excuses absent instances, not a damaged end.
    if (file.cut_short) {
      problem("line " + std::to_string(file.next_line_number()) +
              " is cut short (no line feed at its end)");
    }
    // Wrong and repeated lines have been counted by now whatever partial says; it waives this step
    // only.
    if (!partial) report_missing(declared, seen);
    declared_count = declared.size();
    std::printf(
        "batch: %zu of the %zu instances of %s present once, seeds and tracks as "
        "derived%s\n",
        to_run.size(), declared_count, shard_text(*file.description).c_str(),
        partial ? " (--partial)" : "");
  }

  // In file order. The position of an entry is also what links a re-run to its recorded line.
  std::vector<const ResultLine*> to_run;
  std::size_t declared_count = 0;
  // Anything above zero makes the command fail, even if every instance that was run again matches.
  std::size_t problems = 0;

 private:
  // Three tracks and one seed read as "3 tracks x 1 seed", with the shard named in front when the
  // file holds only a part of the batch.
  static std::string shard_text(const vemt_host::BatchDescription& description) {
    const auto counted = [](std::uint64_t count, const std::string& what) {
      return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
    };
    const std::string batch = counted(description.tracks.size(), "track") + " x " +
                              counted(description.seeds.count, "seed");
    if (description.shard.whole()) return "the batch (" + batch + ")";
    return "shard " + description.shard.to_string() + " of the batch (" + batch + ")";
  }

  // One call counts as one problem, however many instances its text names.
  void problem(const std::string& text) {
    std::printf("%s\n", text.c_str());
    ++problems;
  }

  void report_missing(const std::vector<Instance>& declared,
                      const std::map<std::uint64_t, std::size_t>& seen) {
    std::vector<std::uint64_t> missing;
    for (const Instance& instance : declared) {
      if (!seen.contains(instance.index)) missing.push_back(instance.index);
    }
    if (missing.empty()) return;
    std::string text;
    // Lists 20 indexes at most. With 25 missing, the text shows 20 and an ellipsis, the count
    // still says 25, and problems grows by one.
    for (std::size_t i = 0; i < missing.size() && i < 20; ++i) {
      text += (i > 0 ? ", " : "") + std::to_string(missing[i]);
    }
    if (missing.size() > 20) text += ", ...";
    problem("missing " + std::to_string(missing.size()) + " of " + std::to_string(declared.size()) +
            " instances: " + text + " (--partial confirms " + "the lines present)");
  }
};

// Hyperparameters are shown by their hash, which keeps the settings on one line whatever the
// text's length. The casts make the integers match the printf formats on platforms where 64-bit
// types are long.
void print_settings(const vemt_host::BatchDescription& description) {
  const std::string hyperparameters =
      description.hyperparameters ? "SHA-256 " + vemt_host::sha256_hex(*description.hyperparameters)
                                  : "none";
  const std::string timeout =
      description.timeout ? std::to_string(description.timeout->count()) + " ns" : "none";
  const std::string memory =
      description.memory_limit ? std::to_string(*description.memory_limit) + " B" : "none";
  const vemt_host::SolutionLimits& limits = description.solution_limits;
  std::printf(
      "settings: budget %lld, hyperparameters %s, timeout %s, memory limit %s, "
      "sandbox %s, vemt %s, solutions at most %llu holding at most %llu items + %llu per item\n",
      static_cast<long long>(description.budget), hyperparameters.c_str(), timeout.c_str(),
      memory.c_str(), description.sandbox ? "on" : "off", description.vemt_version.c_str(),
      static_cast<unsigned long long>(limits.solutions),
      static_cast<unsigned long long>(limits.items),
      static_cast<unsigned long long>(limits.items_per_item));
}

// Only the number of jobs comes from the command line; what a call sees or is limited by comes
// from the description. Without recorded hyperparameters the request keeps its default, which is
// not the same as passing an empty text.
vemt_host::BatchCallSettings recorded_settings(const Arguments& args,
                                               const vemt_host::BatchDescription& description) {
  vemt_host::BatchCallSettings settings;
  settings.request.budget = description.budget;
  if (description.hyperparameters) {
    settings.request.hyperparameter_text = *description.hyperparameters;
  }
  settings.isolation.timeout = description.timeout;
  settings.isolation.memory_limit = description.memory_limit;
  settings.isolation.sandbox = description.sandbox;
  settings.request.solution_limits = description.solution_limits;
  settings.jobs = jobs_of(args);
  return settings;
}

}  // namespace

// The description, the module's hash and the batch's lines are all checked ahead of Zygote::load,
// so a refused input ends the command before the module is loaded. Problems found in the lines do
// not stop it: the good lines are still run, and the verdict comes at the end.
int verify_command(const Arguments& args) {
  const bool unchecked = check_before_loading(args, args.positional());
  const std::string& results_path = args.positionals()[1];
  const ResultsFile file =
      described_results(results_path, input_size_limit(InputFile::kResults, args));
  const vemt_host::BatchDescription& description = *file.description;
  // The re-run has to follow the recorded sandbox setting, so a batch made without the sandbox
  // cannot be combined with --unchecked.
  if (!description.sandbox && unchecked) {
    throw InputError("--unchecked loads a module for sandboxed calls only, and '" + results_path +
                     "' was run without the sandbox");
  }
  const vemt_host::BatchCallSettings settings = recorded_settings(args, description);
  check_module(args, description);
  print_settings(description);
  // Holds pointers into file, which is declared earlier and so destroyed later.
  const BatchCheck batch(file, args.has("partial"));
  std::vector<Instance> instances;
  // instances[i] and batch.to_run[i] must describe the same line, since both callbacks below look
  // up the recorded line by position. Do not filter or sort one without the other.
  for (const ResultLine* line : batch.to_run) instances.push_back(line->instance);
  check_instances_fit(instances, settings.jobs);

  const std::string build = build_json(args.positional());
  const vemt_host::Zygote zygote = take_value(
      vemt_host::Zygote::load(args.positional(), {.sandbox = settings.isolation.sandbox}));
  std::size_t differing = 0;
  const vemt_host::InterruptCatcher interrupts;
  // The first callback turns an outcome into a result line, the second compares that line with the
  // recorded one. Only the second prints and changes differing; the first just reads what it
  // captures.
  const std::size_t ran = take_value(vemt_host::run_in_order(
      zygote, instances, settings,
      [&](std::size_t position, const vemt_host::CallOutcome& outcome) {
        const ResultLine& recorded = *batch.to_run[position];
        // Instance and shard are copied from the recorded line, so the new line differs only in
        // what the call produced or in how it was made.
        return result_line(recorded.instance, outcome,
                           {recorded.shard.value_or(Shard{}), false, build, unchecked});
      },
      [&](std::size_t position, std::string now) {
        const ResultLine& recorded = *batch.to_run[position];
        const std::vector<Difference> found = differences(recorded, now);
        for (const Difference& difference : found) {
          std::printf("instance %llu: %s: recorded %s, now %s\n",
                      static_cast<unsigned long long>(recorded.instance.index),
                      difference.field.c_str(), difference.recorded.c_str(),
                      difference.now.c_str());
        }
        // Counts instances, not fields: one instance with three changed fields prints three lines
        // and adds one.
        if (!found.empty()) ++differing;
      }));
  // Fewer results than instances means the run was stopped. The command returns before any
  // verdict, even if differences were already printed, because the remaining instances are
  // unknown.
  if (ran < instances.size()) {
    std::fprintf(stderr, "vemt: interrupted after %zu of %zu instances\n", ran, instances.size());
    return kExitInterrupted;
  }
  if (unchecked) std::fputs(kUncheckedNote.data(), stdout);
  if (differing > 0) std::printf("%zu of %zu instances differ\n", differing, instances.size());
  if (batch.problems > 0) {
    std::printf("the file is not the batch it describes: %zu problem%s\n", batch.problems,
                batch.problems == 1 ? "" : "s");
  }
  // Matching results are not enough: a file with repeated or foreign lines fails although each
  // instance that was run came out the same.
  if (differing > 0 || batch.problems > 0) return kExitFailure;
  // The number is that of the instances run again, which with --partial may be smaller than the
  // batch.
  std::printf("confirmed %zu instances\n", instances.size());
  return kExitSuccess;
}

}  // namespace vemt_cli
