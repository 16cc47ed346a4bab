// `vemt batch`: one module over many instances, as isolated calls in parallel, one result
// line per instance in instance order.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "batch_commands.hpp"
#include "batch_report.hpp"
#include "build_report.hpp"
#include "call_options.hpp"
#include "check.hpp"
#include "commands.hpp"
#include "inputs.hpp"
#include "result_lines.hpp"
#include "results_output.hpp"
#include "vemt_json/reader.hpp"
#include "vemt_json/writer.hpp"

namespace vemt_cli {
namespace {

namespace knapsack = vemt_challenges::knapsack;

// Arguments::parse and usage_text both read this table, and usage lists the options in this order.
// An empty second field makes a flag; the two trailing fields of "track" mean no short name and
// repeatable.
constexpr OptionSpec kBatchOptions[] = {
    {"track", "TRACK", "a track of the instances, num_items=N,density=D (repeatable)", '\0', true},
    {"seeds", "N", "N seeds per track, derived from --base-seed"},
    {"base-seed", "HEX", "the seed the --seeds are derived from (default: 64 zeros)"},
    {"seed-file", "FILE", "the seeds per track, one of 64 hex digits a line"},
    kFuelOption,
    kHyperparametersOption,
    kHyperparametersFileOption,
    kTimeoutOption,
    kMemoryLimitOption,
    kNoSandboxOption,
    kMaxSolutionsOption,
    kMaxSolutionItemsOption,
    kJobsOption,
    {"out", "FILE", "write the result lines to FILE (default: standard output)"},
    {"resume", "", "continue the batch in --out: keep its complete lines, run the rest"},
    {"no-timing", "", "leave the wall times out of the lines"},
    {"summary", "FILE", "also write the summary to FILE as JSON"},
    {"shard", "I/N", "run only the instances whose index is I modulo N"},
    kUncheckedOption,
    kMaxInputBytesOption,
};

}  // namespace

// The positional bounds keep their defaults of 1 and 1, so parsing guarantees exactly one MODULE
// and batch_command can call positional() without a check.
const CommandSpec kBatchSpec{
    .name = "batch",
    .positional = "MODULE",
    .synopsis =
        "MODULE --track TRACK... (--seeds N [--base-seed HEX] | --seed-file FILE)\n"
        "       [--fuel N] [--hyperparameters TEXT | --hyperparameters-file FILE]\n"
        "       [--timeout SECONDS] [--memory-limit BYTES] [--no-sandbox] [-j N] [--out FILE "
        "[--resume]]\n"
        "       [--no-timing] [--summary FILE] [--shard I/N] [--max-solutions N]\n"
        "       [--max-solution-items N] [--max-input-bytes N] [--unchecked]",
    .summary = "Runs the module on every track and seed, each call isolated, several at once.",
    .details =
        "Instance t*S+k is seed k on track t (S seeds, tracks in the order given). Each\n"
        "instance gives one JSON line, in instance order: index, seed, track (and shard),\n"
        "then the fields of 'vemt run --json'. The progress line (on a terminal) and the\n"
        "summary go to standard error.\n"
        "\n"
        "Seed k of --seeds is the 32 bytes of the xoshiro256++ steps 4k to 4k+3, each as 8\n"
        "little-endian bytes, of the generator that instance generation seeds from the base\n"
        "seed (SeededRng::from_seed_bytes of the challenge library).\n"
        "\n"
        "Exit status: 0 every instance ran (whatever its outcome), 2 bad usage or input,\n"
        "130 interrupted (the complete lines are kept; --resume continues).\n",
    .options = kBatchOptions,
};

namespace {

// The order given is kept, and a repeated track is not merged, because a track's place in the list
// is the t in the instance index t*S+k.
std::vector<knapsack::Track> tracks_of(const Arguments& args) {
  std::vector<knapsack::Track> tracks;
  for (const std::string& text : args.values("track")) {
    tracks.push_back(parse_generable_track(text));
  }
  if (tracks.empty()) throw InputError("'vemt batch' needs --track");
  return tracks;
}

std::uint64_t parse_seed_count(std::string_view text) {
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // from_chars stops at the first character that is not a digit, so the end test refuses "10x",
  // and a sign or leading space fails outright. Overflow of 64 bits shows up in error; 2^32 itself
  // is still accepted.
  if (error != std::errc() || end != text.data() + text.size() || count == 0 ||
      count > (std::uint64_t{1} << 32)) {
    throw InputError("--seeds needs a whole number from 1 to 2^32, got '" + std::string(text) +
                     "'");
  }
  return count;
}

vemt_host::BatchSeeds seeds_of(const Arguments& args) {
  const auto file = args.value("seed-file");
  const auto count = args.value("seeds");
  // Equal presence means both options or neither, and both cases are refused.
  if (file.has_value() == count.has_value()) {
    throw InputError("'vemt batch' needs either --seeds or --seed-file");
  }
  if (file) {
    if (args.has("base-seed")) throw InputError("--base-seed goes with --seeds, not --seed-file");
    std::vector<knapsack::Seed> listed =
        read_seed_file(*file, input_size_limit(InputFile::kSeeds, args));
    // Braced initialisers run in order, so the size is read before the move empties the list. Keep
    // count ahead of listed.
    return {.base = std::nullopt, .count = listed.size(), .listed = std::move(listed)};
  }
  const auto base = args.value("base-seed");
  return {.base = base ? parse_seed(*base) : knapsack::Seed{},
          .count = parse_seed_count(*count),
          .listed = {}};
}

// What the summary keeps of a result line.
SummaryEntry entry_of(const vemt_json::Object& fields) {
  // Used for the lines kept from an earlier run and for new ones, so both are summarised alike. A
  // field that is missing or has another type leaves the entry's default in place.
  const vemt_json::Value* outcome = fields.find("outcome");
  const vemt_json::Value* fuel = fields.find("fuel_used");
  const vemt_json::Value* best = fields.find("best_value");
  SummaryEntry entry;
  if (outcome && outcome->as_string()) entry.outcome = *outcome->as_string();
  if (fuel && fuel->as_i64()) entry.fuel_used = *fuel->as_i64();
  // Runs after the signed reading and replaces it when the number can also be read as unsigned.
  if (fuel && fuel->as_u64()) entry.fuel_used = static_cast<std::int64_t>(*fuel->as_u64());
  if (best && best->as_u64()) entry.best_value = static_cast<std::uint32_t>(*best->as_u64());
  return entry;
}

// Refuses a file that another batch wrote, naming the first setting that differs.
void check_description(std::string_view path, const ResultsFile& file,
                       const vemt_host::BatchDescription& description) {
  if (!file.description) {
    throw InputError("'" + std::string(path) +
                     "' does not describe its batch (it was written by an older vemt), so it " +
                     "cannot be resumed: run the batch into a new file");
  }
  // The argument order matters to the message: left is printed as the file's setting and right as
  // this batch's.
  if (const auto difference = vemt_host::first_difference(*file.description, description)) {
    throw InputError("'" + std::string(path) + "' is of another batch: its \"" + difference->field +
                     "\" is " + difference->left + ", this batch's is " + difference->right);
  }
}

// Refuses a file whose lines are not the first instances of this batch, in order.
void check_resumable(std::string_view path, const ResultsFile& file,
                     std::span<const Instance> instances, const Shard& shard) {
  // Line k must be instance k of this shard, because the run continues at the index equal to the
  // number of lines. With shard 1/4 the instances are 1, 5, 9 and so on, so the third line must
  // hold index 9. Comparing only the common length lets a foreign line be named before the count
  // is judged.
  for (std::size_t k = 0; k < std::min(file.lines.size(), instances.size()); ++k) {
    const ResultLine& line = file.lines[k];
    const Instance& expected = instances[k];
    const std::string where = line_label(path, line.line_number) + " is not from this batch: ";
    if (line.instance.index != expected.index) {
      throw InputError(where + "it holds instance " + std::to_string(line.instance.index) +
                       " where instance " + std::to_string(expected.index) + " belongs");
    }
    if (line.instance.track != expected.track) {
      throw InputError(where + "its track is " + line.instance.track.to_string() +
                       ", this batch's is " + expected.track.to_string());
    }
    if (line.instance.seed != expected.seed) {
      throw InputError(where + "instance " + std::to_string(expected.index) + " has another seed");
    }
    // A line without a shard compares as the default Shard, the same value a batch without --shard
    // uses.
    if (line.shard.value_or(Shard{}).to_string() != shard.to_string()) {
      throw InputError(where + "it is of shard " + line.shard.value_or(Shard{}).to_string() +
                       ", this batch is shard " + shard.to_string());
    }
  }
  // Without this refusal, done would exceed the number of instances and the subspan in
  // batch_command would start past the end.
  if (file.lines.size() > instances.size()) {
    throw InputError("'" + std::string(path) + "' holds " + std::to_string(file.lines.size()) +
                     " lines, more than the " + std::to_string(instances.size()) +
                     " instances of this batch");
  }
}

// done is both the number of result lines already in the output and the offset of the first
// instance still to run. The description line is not counted.
struct Continuation {
  ResultsOutput output;
  std::size_t done = 0;
};

// The output of the batch, and how many of its instances it already holds.
// A new output starts with the batch's description.
Continuation open_output(const Arguments& args, std::span<const Instance> instances,
                         const vemt_host::BatchDescription& description, BatchSummary& summary) {
  const auto path = args.value("out");
  if (!path && args.has("resume")) throw InputError("--resume needs --out FILE");
  // A missing file is not an error with --resume: the batch simply starts there, so the same
  // command serves the first run and later ones. The path is copied into a string because access
  // needs a terminating null, which a view does not promise.
  if (!path || !args.has("resume") || access(std::string(*path).c_str(), F_OK) != 0) {
    Continuation fresh{path ? ResultsOutput::create(*path, false) : ResultsOutput(), 0};
    fresh.output.write(vemt_host::description_line(description));
    return fresh;
  }
  const ResultsFile file = read_results(*path, input_size_limit(InputFile::kResults, args));
  if (file.complete_bytes == 0) {
    // Killed before its description was written whole: nothing to keep.
    Continuation fresh{ResultsOutput::append_to(*path, 0), 0};
    // The description has to come before any result line, since a later --resume compares it
    // before it accepts the file.
    fresh.output.write(vemt_host::description_line(description));
    return fresh;
  }
  // Both checks run before append_to, so a refused file is not opened for appending. The settings
  // are compared first, then the individual lines.
  check_description(*path, file, description);
  check_resumable(*path, file, instances, description.shard);
  // Puts the kept lines into the summary, so that its totals cover the whole batch and not only
  // the resumed part.
  for (const ResultLine& line : file.lines) summary.add(entry_of(line.fields));
  if (file.cut_short) {
    std::fprintf(stderr, "vemt: dropping the cut-short last line of '%s'\n",
                 std::string(*path).c_str());
  }
  // Appending starts after the last complete line, which leaves out a cut-short one. Its instance
  // is not in file.lines, so it is not counted as done and runs again.
  return {ResultsOutput::append_to(*path, file.complete_bytes), file.lines.size()};
}

// Collects the settings a resumed run has to share with the file it continues. The module is
// recorded by the SHA-256 of its contents, so a rebuilt module is noticed even under the same
// path. The job count is not recorded, so a batch can be resumed with another -j. A setting added
// later that changes the result lines belongs here too.
vemt_host::BatchDescription describe_batch(const std::string& module_path,
                                           const vemt_host::BatchCallSettings& settings,
                                           const LineFormat& format,
                                           std::span<const knapsack::Track> tracks,
                                           const vemt_host::BatchSeeds& seeds,
                                           const std::optional<std::string>& hyperparameters) {
  return {
      .vemt_version = VEMT_VERSION,
      .module_sha256 = take_value(vemt_host::file_sha256(module_path)),
      .build_json = format.build,
      .unchecked = format.unchecked,
      .hyperparameters = hyperparameters,
      .budget = settings.request.budget,
      .timeout = settings.isolation.timeout,
      .memory_limit = settings.isolation.memory_limit,
      .solution_limits = settings.request.solution_limits,
      .sandbox = settings.isolation.sandbox,
      .with_timing = format.with_timing,
      .tracks = {tracks.begin(), tracks.end()},
      .seeds = seeds,
      .shard = format.shard,
  };
}

void write_summary_file(const Arguments& args, const BatchSummary& summary,
                        std::chrono::nanoseconds wall_time) {
  const auto path = args.value("summary");
  if (!path) return;
  // --no-timing leaves the wall time out of this file as well as out of the result lines; the
  // summary on standard error still gets it.
  const bool with_timing = !args.has("no-timing");
  ResultsOutput::create(*path, true)
      .write(summary.json(with_timing ? std::optional(wall_time) : std::nullopt));
}

}  // namespace

// Arguments are read and checked first, then the module is loaded, then the output is opened, and
// only then do calls run. Errors on the way leave as InputError.
int batch_command(const Arguments& args) {
  const bool unchecked = check_before_loading(
      args, args.positional(), vemt_host::ModuleKind::module, {kNoSandboxOption.name});
  const std::vector<knapsack::Track> tracks = tracks_of(args);
  const vemt_host::BatchSeeds seeds = seeds_of(args);
  const auto shard_text = args.value("shard");
  const Shard shard = shard_text ? parse_shard(*shard_text) : Shard{};
  // Holds only this shard's instances, so the totals in the progress line and in the interruption
  // message are the shard's, not the whole batch's.
  const std::vector<Instance> instances = vemt_host::shard_instances(tracks, seeds.seeds(), shard);
  std::optional<std::string> hyperparameters;
  vemt_host::BatchCallSettings settings = call_settings_of(args, "batch", hyperparameters);
  check_instances_fit(instances, settings.jobs);
  const auto fuel = args.value("fuel");
  // Has to be set before describe_batch, which copies the budget into the description.
  settings.request.budget = fuel ? parse_budget(*fuel) : kDefaultBudget;
  const LineFormat format{shard, !args.has("no-timing"), build_json(args.positional()), unchecked};
  const vemt_host::BatchDescription description =
      describe_batch(args.positional(), settings, format, tracks, seeds, hyperparameters);

  // Loaded before open_output, so a module that fails to load leaves the --out file as it was.
  const vemt_host::Zygote zygote = take_value(
      vemt_host::Zygote::load(args.positional(), {.sandbox = settings.isolation.sandbox}));
  BatchSummary summary;
  Continuation continuation = open_output(args, instances, description, summary);
  ResultsOutput& output = continuation.output;
  const std::size_t done = continuation.done;
  // Positions passed to the callbacks count from here, not from the first instance: with 40 lines
  // kept, position 0 is instances[40]. When all lines are already there the span is empty.
  const std::span<const Instance> remaining = std::span(instances).subspan(done);

  const auto start = std::chrono::steady_clock::now();
  ProgressLine progress(done, instances.size());
  // Must stay in scope for the whole run. An interrupted run is recognised below by its count, not
  // by an exception.
  const vemt_host::InterruptCatcher interrupts;
  // The first callback turns an outcome into its line and only reads what it captures. The second
  // receives that line and alone changes the output, the summary and the progress line. Keep that
  // split when adding state.
  const std::size_t ran = take_value(vemt_host::run_in_order(
      zygote, remaining, settings,
      [&](std::size_t position, const vemt_host::CallOutcome& outcome) {
        return result_line(remaining[position], outcome, format);
      },
      [&](std::size_t, std::string line) {
        // The line is written before it is counted, so the summary does not include a line that
        // failed to be written.
        output.write(line);
        // Reading the finished line back lets new results go through the same entry_of as lines
        // kept from a file.
        const vemt_json::ParseResult fields = vemt_json::parse_object(line);
        if (!fields.ok())
          throw InputError("a result line is not JSON: " + fields.error().to_string());
        summary.add(entry_of(fields.value()));
        progress.update(summary);
      }));
  // Removes the progress line before the summary goes to the same stream.
  progress.clear();
  // Measures this run only; after --resume the summary's counts include the kept lines, but this
  // time does not include the earlier run.
  const auto wall_time = std::chrono::steady_clock::now() - start;

  std::fputs(summary.text(wall_time).c_str(), stderr);
  write_summary_file(args, summary, wall_time);
  // Only the number of instances that ran decides the exit status. A module that fails on some or
  // all of them still gives success, since each outcome is in its line.
  if (ran == remaining.size()) return kExitSuccess;
  // Counts kept and new lines together: 40 kept and 25 run out of 100 prints "65 of 100".
  std::fprintf(stderr, "vemt: interrupted: %zu of %zu instances are in %s\n", done + ran,
               instances.size(), output.name().c_str());
  if (args.has("out")) {
    std::fprintf(stderr, "To finish the batch, run the same command with --resume.\n");
  } else {
    std::fprintf(stderr, "A batch written with --out FILE can be continued with --resume.\n");
  }
  return kExitInterrupted;
}

}  // namespace vemt_cli
