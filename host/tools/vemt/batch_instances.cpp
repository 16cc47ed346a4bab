#include "batch_instances.hpp"

#include <charconv>
#include <optional>

#include "arguments.hpp"
#include "inputs.hpp"
#include "vemt_challenges/knapsack/json_form.hpp"

namespace vemt_cli {
namespace {

namespace knapsack = vemt_challenges::knapsack;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\r";
  const std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

// A whole decimal number, or absent.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

}  // namespace

std::vector<knapsack::Seed> read_seed_file(std::string_view path) {
  const std::string contents = read_file(path);
  std::vector<knapsack::Seed> seeds;
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < contents.size();) {
    std::size_t end = contents.find('\n', start);
    if (end == contents.npos) end = contents.size();
    ++line_number;
    const std::string_view line = trim(std::string_view(contents).substr(start, end - start));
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
  const std::size_t slash = text.find('/');
  const auto index = parse_count(text.substr(0, slash));
  const auto count = slash == text.npos ? std::nullopt : parse_count(text.substr(slash + 1));
  if (!index || !count || *count == 0 || *index >= *count) {
    throw InputError("invalid --shard '" + std::string(text) +
                     "': expected I/N with N at least 1 and I from 0 to N-1");
  }
  return Shard{*index, *count};
}

}  // namespace vemt_cli
