#include "vemt_challenges/knapsack/mod.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "vemt/fault.hpp"
#include "vemt_challenges/knapsack/rng.hpp"

namespace vemt_challenges::knapsack {

namespace {

using Row = std::vector<std::int32_t>;
using Table = std::vector<Row>;

void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The text with every "{}" replaced, in order, by the next number in plain decimal.
std::string fill_placeholders(std::string_view text, std::initializer_list<std::uint64_t> numbers) {
  std::string out;
  auto number = numbers.begin();
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text.compare(at, 2, "{}") == 0 && number != numbers.end()) {
      append_decimal(out, *number++);
      ++at;
    } else {
      out += text[at];
    }
  }
  return out;
}

vemt::Error formatted_error(std::string_view text, std::initializer_list<std::uint64_t> numbers) {
  return vemt::Error::formatted(fill_placeholders(text, numbers));
}

// --- Track text form -----------------------------------------------------------------------

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// Reads `digits` (unsigned decimal, nothing else) into an empty `slot` for the track key `key`.
template <class T>
vemt::Status parse_track_number(std::string_view track, std::string_view key,
                                std::string_view digits, std::optional<T>& slot) {
  const std::string where = " in track " + quoted(track);
  if (slot) return vemt::Error::formatted("repeated key " + quoted(key) + where);
  T number{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error == std::errc::result_out_of_range) {
    std::string text = "value of " + std::string(key) + where + " is out of range (at most ";
    append_decimal(text, std::numeric_limits<T>::max());
    return vemt::Error::formatted(text + "): " + std::string(digits));
  }
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    return vemt::Error::formatted("value of " + std::string(key) + where +
                                  " is not an unsigned decimal number: " + quoted(digits));
  }
  slot = number;
  return std::nullopt;
}

// --- Generation ----------------------------------------------------------------------------

// Faults before anything is allocated when a list of `n` entries would exceed what a list can
// hold. The list of rows has the widest entries, but each list is checked for itself.
void check_representable(std::uint64_t n) {
  const std::uint64_t limit =
      std::min({std::vector<std::uint32_t>().max_size(), Table().max_size(), Row().max_size()});
  if (n > limit) vemt::raise_fault("capacity overflow");
}

// An item value or a pair value: non-zero with probability p, then uniform in 1..100.
std::uint32_t draw_value(SeededRng& rng, double p) {
  return rng.draw_bool(p) ? rng.draw_inclusive_u32(1, 100) : 0;
}

// Draws the pairs above the diagonal row by row, each row's columns ascending. The table holds
// n zeroed rows; the mirror image below the diagonal is filled afterwards. These are the last
// draws, so the generator is taken by value: a local copy stays in registers.
void draw_upper_triangle(SeededRng rng, double p, Table& table) {
  const std::size_t n = table.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t* row = table[i].data();
    for (std::size_t j = i + 1; j < n; ++j) row[j] = static_cast<std::int32_t>(draw_value(rng, p));
  }
}

// Copies the upper triangle below the diagonal, tile by tile, so that the column reads of a
// tile stay in cache instead of striding through every row of a large table.
void mirror_upper_triangle(Table& table) {
  constexpr std::size_t kTile = 64;
  const std::size_t n = table.size();
  for (std::size_t i0 = 0; i0 < n; i0 += kTile) {
    const std::size_t i1 = std::min(i0 + kTile, n);
    for (std::size_t j0 = 0; j0 <= i0; j0 += kTile) {
      for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t j1 = std::min(j0 + kTile, i);
        for (std::size_t j = j0; j < j1; ++j) table[i][j] = table[j][i];
      }
    }
  }
}

std::uint32_t half_total_weight(const std::vector<std::uint32_t>& weights) {
  std::uint32_t total = 0;
  for (const std::uint32_t w : weights) total += w;
  return total >> 1;
}

// --- Evaluation ----------------------------------------------------------------------------

// The selected indices, ascending. Sorting stands in for the set of distinct indices: equal
// neighbours are duplicates, and a fixed order makes every later step independent of how the
// solution listed its items.
std::vector<std::uint64_t> sorted_items(const Solution& solution) {
  std::vector<std::uint64_t> items = solution.items;
  std::sort(items.begin(), items.end());
  return items;
}

bool has_duplicates(const std::vector<std::uint64_t>& sorted) {
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

vemt::Result<Track> Track::parse(std::string_view text) {
  std::optional<std::uint64_t> num_items;
  std::optional<std::uint32_t> density;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view pair =
        text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      return vemt::Error::formatted("malformed track " + quoted(text) + ": " + quoted(pair) +
                                    " is not of the form key=value");
    }
    const std::string_view key = pair.substr(0, equals);
    const std::string_view digits = pair.substr(equals + 1);
    vemt::Status status;
    if (key == "num_items") {
      status = parse_track_number(text, key, digits, num_items);
    } else if (key == "density") {
      status = parse_track_number(text, key, digits, density);
    } else {
      status = vemt::Error::formatted("unknown key " + quoted(key) + " in track " + quoted(text) +
                                      " (the keys are num_items and density)");
    }
    if (status) return std::move(*status);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!num_items) return vemt::Error::formatted("track " + quoted(text) + " lacks num_items");
  if (!density) return vemt::Error::formatted("track " + quoted(text) + " lacks density");
  return Track{*num_items, *density};
}

std::string Track::to_string() const {
  return "num_items=" + std::to_string(num_items) + ",density=" + std::to_string(density);
}

// The draws follow one fixed order (all weights, then all item values, then the pairs above
// the diagonal row by row), so that weight i depends on the seed alone and every party that
// holds the seed and the track rebuilds the same instance bit for bit.
Challenge Challenge::generate_instance(const Seed& seed, const Track& track) {
  const std::uint64_t n = track.num_items;
  check_representable(n);
  SeededRng rng = SeededRng::from_seed_bytes(seed);
  const double p = static_cast<double>(track.density) / 100.0;

  Challenge challenge;
  challenge.seed = seed;
  challenge.num_items = n;
  challenge.weights.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) challenge.weights.push_back(rng.draw_inclusive_u32(1, 50));
  challenge.values.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) challenge.values.push_back(draw_value(rng, p));
  challenge.interaction_values.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) challenge.interaction_values.emplace_back(n, 0);
  draw_upper_triangle(rng, p, challenge.interaction_values);
  mirror_upper_triangle(challenge.interaction_values);
  challenge.max_weight = half_total_weight(challenge.weights);
  return challenge;
}

// Sums wrap modulo 2^32: the weight as unsigned, the value as two's complement (accumulated
// unsigned, which has the same bits), clamped at 0 at the end.
vemt::Result<std::uint32_t> Challenge::evaluate_total_value(const Solution& solution) const {
  const std::vector<std::uint64_t> items = sorted_items(solution);
  if (has_duplicates(items)) return vemt::Error::fixed("Duplicate items selected.");

  std::uint32_t total_weight = 0;
  for (const std::uint64_t i : items) {
    if (i >= weights.size()) return formatted_error("Item ({}) is out of bounds", {i});
    total_weight += weights[i];
  }
  if (total_weight > max_weight) {
    return formatted_error("Total weight ({}) exceeded max weight ({})",
                           {total_weight, max_weight});
  }
  if (items.empty()) return 0u;

  // Every index passed the bounds check against `weights`; a challenge whose other lists are
  // shorter breaks its invariants and is refused rather than read out of bounds.
  const std::uint64_t last = items.back();
  if (last >= values.size()) {
    return formatted_error("Item ({}) has no value: values holds {} entries",
                           {last, values.size()});
  }
  std::uint32_t total_value = 0;
  for (const std::uint64_t i : items) total_value += values[i];

  const std::size_t k = items.size();
  for (std::size_t a = 0; a + 1 < k; ++a) {
    const std::uint64_t i = items[a];
    if (i >= interaction_values.size()) {
      return formatted_error("Item ({}) has no row of interaction values: there are {} rows",
                             {i, interaction_values.size()});
    }
    const Row& row = interaction_values[i];
    if (last >= row.size()) {
      return formatted_error(
          "Item ({}) has no interaction value with item ({}): its row holds {} entries",
          {i, last, row.size()});
    }
    const std::int32_t* entries = row.data();
    for (std::size_t b = a + 1; b < k; ++b)
      total_value += static_cast<std::uint32_t>(entries[items[b]]);
  }
  const auto signed_total = static_cast<std::int32_t>(total_value);
  return signed_total < 0 ? 0u : static_cast<std::uint32_t>(signed_total);
}

}  // namespace vemt_challenges::knapsack
