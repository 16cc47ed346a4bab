// `vemt merge`: the result files of the shards of one batch, as the one file the unsharded
// batch would have written.
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "batch_commands.hpp"
#include "commands.hpp"
#include "inputs.hpp"
#include "result_lines.hpp"
#include "results_output.hpp"

namespace vemt_cli {
namespace {

// Turns several results files into one text ordered by instance index. merge_command feeds each
// path to MergedLines, which takes the first file's description as the reference, holds later ones
// against it and stores the lines in a map keyed by index. Output starts after all files have been
// accepted, so text and gaps see the complete set; both dereference the reference description and
// need at least one add_file before them. Missing instances change the exit status but do not hold
// back the merged text.
constexpr OptionSpec kMergeOptions[] = {
    {"out", "FILE",
     "write the merged file to FILE, which may be one of the inputs (default: "
     "standard output)"},
    kMaxInputBytesOption,
};

}  // namespace

const CommandSpec kMergeSpec{
    .name = "merge",
    .positional = "FILE...",
    .synopsis = "FILE... [--out FILE] [--max-input-bytes N]",
    .summary = "Merges the result files of a batch's shards into instance order.",
    .details =
        "The files must describe the same batch but for the shard. The merged file has the\n"
        "description of the whole batch, and the lines lose their \"shard\" member, so it\n"
        "equals the unsharded batch's. An instance found twice, or one that is not the\n"
        "batch's, is refused; missing instances are reported, the last ones included.\n"
        "--out FILE is written whole under a temporary name, then renamed over FILE.\n"
        "\n"
        "Exit status: 0 merged without gaps, 1 merged with gaps, 2 bad usage or input (an\n"
        "overlap, a file that is not a results file, shards of different batches).\n",
    .options = kMergeOptions,
    .min_positionals = 1,
    .max_positionals = SIZE_MAX,
};

namespace {

// The line as it will be written, its shard member already removed, and the label of its source,
// kept so that a later duplicate can name both places.
struct Placed {
  std::string line;
  std::string where;
};

// "4, 7-9": the numbers from `first` to `last` as ranges.
void append_range(std::string& text, std::uint64_t first, std::uint64_t last) {
  if (!text.empty()) text += ", ";
  text += std::to_string(first);
  if (last > first) text += "-" + std::to_string(last);
}

// Collects the lines of every file by instance index, refusing shards of another batch, lines
// that are not instances of the batch, and any index found twice.
class MergedLines {
 public:
  void add_file(std::string_view path, std::uint64_t max_bytes) {
    const ResultsFile file = read_described_results(path, "merge", max_bytes);
    check_batch(path, *file.description);
    // What the file's own description declares, by index, so that add can compare each line's seed
    // and track with the declared ones.
    std::map<std::uint64_t, Instance> declared;
    for (const Instance& instance : file.description->instances()) {
      declared.emplace(instance.index, instance);
    }
    for (const ResultLine& line : file.lines) {
      add(path, line, declared, file.description->shard);
    }
  }

  // The indices of the batch that no file holds, or empty.
  std::string gaps() const {
    std::string text;
    std::uint64_t expected = 0;
    for (const auto& [index, placed] : lines_) {
      // The comparisons here and after the loop also keep the unsigned index - 1 and size - 1 from
      // wrapping below zero.
      if (index > expected) append_range(text, expected, index - 1);
      expected = index + 1;
    }
    const std::uint64_t size = batch_->batch_size();
    if (expected < size) append_range(text, expected, size - 1);
    return text.empty() ? text : text + " (of " + std::to_string(size) + ")";
  }

  // The description of the whole batch, then every line in instance order.
  std::string text() const {
    vemt_host::BatchDescription whole = *batch_;
    // A default Shard stands for the unsharded batch; without this the first file's shard would
    // stay in the description line.
    whole.shard = Shard{};
    std::string out = vemt_host::description_line(whole);
    for (const auto& [index, placed] : lines_) out += placed.line;
    return out;
  }

 private:
  void check_batch(std::string_view path, const vemt_host::BatchDescription& description) {
    if (!batch_) {
      batch_ = description;
      first_path_ = path;
      return;
    }
    const std::string which =
        "'" + std::string(path) + "' is not a shard of the batch of '" + first_path_ + "': ";
    if (const auto difference = vemt_host::first_difference(*batch_, description, true)) {
      throw InputError(which + "its \"" + difference->field + "\" is " + difference->right +
                       ", that batch's is " + difference->left);
    }
    // Shard numbers are not compared, just the count: a shard given twice is caught in add, at its
    // first repeated instance.
    if (description.shard.count != batch_->shard.count) {
      throw InputError(which + "it is shard " + description.shard.to_string() + ", that one of " +
                       std::to_string(batch_->shard.count) + " shards");
    }
  }

  void add(std::string_view path, const ResultLine& line,
           const std::map<std::uint64_t, Instance>& declared, const Shard& shard) {
    const std::string where = line_label(path, line.line_number);
    const auto expected = declared.find(line.instance.index);
    // A line without a shard member counts as the default Shard, so it is refused in a file whose
    // description names a shard such as 1/3.
    if (expected == declared.end() || expected->second.seed != line.instance.seed ||
        expected->second.track != line.instance.track ||
        line.shard.value_or(Shard{}).to_string() != shard.to_string()) {
      throw InputError(where + " is not instance " + std::to_string(line.instance.index) +
                       " of the batch its file describes");
    }
    // try_emplace leaves an existing entry untouched, so after a clash `it` still gives the place
    // of the earlier line for the message.
    const auto [it, inserted] = lines_.try_emplace(
        line.instance.index,
        Placed{line.shard ? without_shard(line.text, *line.shard) : line.text, where});
    if (!inserted) {
      throw InputError("instance " + std::to_string(line.instance.index) + " is in both " +
                       it->second.where + " and " + where);
    }
  }

  std::optional<vemt_host::BatchDescription> batch_;
  std::string first_path_;
  std::map<std::uint64_t, Placed> lines_;
};

}  // namespace

int merge_command(const Arguments& args) {
  MergedLines merged;
  const std::uint64_t max_bytes = input_size_limit(InputFile::kResults, args);
  for (const std::string& path : args.positionals()) merged.add_file(path, max_bytes);
  if (const auto out = args.value("out")) {
    ReplacementFile file(*out);
    file.write(merged.text());
    file.commit();
  } else {
    ResultsOutput().write(merged.text());
  }
  // Looked up after writing: a merge with gaps still delivers its file, and the nonzero status
  // tells scripts that it is incomplete.
  const std::string gaps = merged.gaps();
  if (gaps.empty()) return kExitSuccess;
  std::fprintf(stderr, "vemt: missing instances: %s\n", gaps.c_str());
  return kExitFailure;
}

}  // namespace vemt_cli
