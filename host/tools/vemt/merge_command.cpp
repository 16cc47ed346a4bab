// `vemt merge`: the result files of the shards of one batch, as the one file the unsharded
// batch would have written.
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "batch_commands.hpp"
#include "commands.hpp"
#include "result_lines.hpp"
#include "results_output.hpp"

namespace vemt_cli {
namespace {

constexpr OptionSpec kMergeOptions[] = {
    {"out", "FILE", "write the merged lines to FILE (default: standard output)"},
};

}  // namespace

const CommandSpec kMergeSpec{
    .name = "merge",
    .positional = "FILE...",
    .synopsis = "FILE... [--out FILE]",
    .summary = "Merges the result files of a batch's shards into instance order.",
    .details =
        "The lines lose their \"shard\" member, so the merged file equals the unsharded\n"
        "batch's. An instance found twice is refused; missing instances up to the highest\n"
        "index found are reported.\n"
        "\n"
        "Exit status: 0 merged without gaps, 1 merged with gaps, 2 bad usage or input (an\n"
        "overlap, a file that is not a results file, shards of different batches).\n",
    .options = kMergeOptions,
    .min_positionals = 1,
    .max_positionals = SIZE_MAX,
};

namespace {

struct Placed {
  std::string line;
  std::string where;
};

// Collects the lines of every file by instance index, refusing any index found twice.
class MergedLines {
 public:
  void add_file(std::string_view path) {
    const ResultsFile file = read_results(path);
    if (file.cut_short) {
      throw InputError(line_label(path, file.lines.size() + 1) +
                       " is cut short (no line feed at its end)");
    }
    for (const ResultLine& line : file.lines) add(path, line);
  }

  // "4, 7-9": the indices below the highest one found that no file holds.
  std::string gaps() const {
    std::string text;
    std::uint64_t expected = 0;
    for (const auto& [index, placed] : lines_) {
      if (index > expected) {
        if (!text.empty()) text += ", ";
        text += std::to_string(expected);
        if (index - 1 > expected) text += "-" + std::to_string(index - 1);
      }
      expected = index + 1;
    }
    return text;
  }

  void write(ResultsOutput& output) const {
    for (const auto& [index, placed] : lines_) output.write(placed.line);
  }

 private:
  void add(std::string_view path, const ResultLine& line) {
    const std::string where = line_label(path, line.line_number);
    const std::uint64_t shard_count = line.shard ? line.shard->count : 1;
    if (!shard_count_) shard_count_ = {shard_count, where};
    if (shard_count_->first != shard_count) {
      throw InputError(where + " is of a batch in " + std::to_string(shard_count) + " shards, " +
                       shard_count_->second + " of one in " + std::to_string(shard_count_->first));
    }
    const auto [it, inserted] = lines_.try_emplace(
        line.instance.index,
        Placed{line.shard ? without_shard(line.text, *line.shard) : line.text, where});
    if (!inserted) {
      throw InputError("instance " + std::to_string(line.instance.index) + " is in both " +
                       it->second.where + " and " + where);
    }
  }

  std::map<std::uint64_t, Placed> lines_;
  std::optional<std::pair<std::uint64_t, std::string>> shard_count_;
};

}  // namespace

int merge_command(const Arguments& args) {
  MergedLines merged;
  for (const std::string& path : args.positionals()) merged.add_file(path);
  const auto out = args.value("out");
  ResultsOutput output = out ? ResultsOutput::create(*out, true) : ResultsOutput();
  merged.write(output);
  const std::string gaps = merged.gaps();
  if (gaps.empty()) return kExitSuccess;
  std::fprintf(stderr, "vemt: missing instances: %s\n", gaps.c_str());
  return kExitFailure;
}

}  // namespace vemt_cli
