/*
 * Turns the text of a seed file and of --shard into checked values, reporting malformed text as an
 * InputError that says where or why it failed.
 */
#include "batch_instances.hpp"

#include "arguments.hpp"
#include "inputs.hpp"
#include "vemt_challenges/knapsack/json_form.hpp"
#include "vemt_host/results_file.hpp"

namespace vemt_cli {
namespace {

namespace knapsack = vemt_challenges::knapsack;

// Stripping '\r' lets files with CRLF line ends work. The result is a view into `text`, empty when
// there is only whitespace.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\r";
  const std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

}  // namespace

std::vector<knapsack::Seed> read_seed_file(std::string_view path, std::uint64_t max_bytes) {
  const std::string contents = read_file(path, InputFile::kSeeds, max_bytes);
  std::vector<knapsack::Seed> seeds;
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < contents.size();) {
    std::size_t end = contents.find('\n', start);
    if (end == contents.npos) end = contents.size();
    // Counted before blank lines are skipped, so the number in an error is the one an editor
    // shows.
    ++line_number;
    const std::string_view line = trim(std::string_view(contents).substr(start, end - start));
    // Without a final newline this lands one past the size, which the loop's `<` still ends
    // correctly.
    start = end + 1;
    if (line.empty()) continue;
    vemt::Result<knapsack::Seed> seed = knapsack::seed_from_hex(line);
    if (!seed) {
      throw InputError("'" + std::string(path) + "' line " + std::to_string(line_number) +
                       " is not a seed: " + std::string(seed.error().message()));
    }
    seeds.push_back(seed.value());
  }
  if (seeds.empty()) throw InputError("'" + std::string(path) + "' holds no seed");
  return seeds;
}

Shard parse_shard(std::string_view text) {
  vemt::Result<Shard> shard = vemt_host::parse_shard(text);
  if (!shard) throw InputError("invalid --shard " + std::string(shard.error().message()));
  return shard.value();
}

}  // namespace vemt_cli
