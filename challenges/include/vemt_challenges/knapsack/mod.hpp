// The knapsack challenge records: `Challenge`, `Track`, `Solution` and `SolutionData`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vemt/error.hpp"

namespace vemt_challenges::knapsack {

// 32 bytes that fix an instance.
using Seed = std::array<std::uint8_t, 32>;

// The parameters of a class of instances. Text form: "num_items=N,density=D".
struct Track {
  std::uint64_t num_items = 0;
  std::uint32_t density = 0;  // percent: chance that an item value or pair value is non-zero

  static vemt::Result<Track> parse(std::string_view text);
  std::string to_string() const;

  bool operator==(const Track&) const = default;
};

// The answer to one challenge: the indices of the selected items, in any order.
struct Solution {
  std::vector<std::uint64_t> items;

  bool operator==(const Solution&) const = default;
};

// A solution as it stands field by field in structured data: {"items": [...]}.
struct SolutionData {
  std::vector<std::uint64_t> items;

  bool operator==(const SolutionData&) const = default;
};

// One knapsack instance. Generated instances keep these invariants: `weights` and `values` hold
// `num_items` entries; `interaction_values` is square with `num_items` rows, symmetric, with a
// zero diagonal; `max_weight` is the wrapping 32-bit sum of `weights`, halved.
struct Challenge {
  Seed seed{};
  std::uint64_t num_items = 0;
  std::vector<std::uint32_t> weights;
  std::vector<std::uint32_t> values;
  std::vector<std::vector<std::int32_t>> interaction_values;
  std::uint32_t max_weight = 0;

  // Builds the instance that `seed` and `track` fix, bit for bit. Faults on a density above
  // 100 (when there is at least one item) and on sizes that cannot be represented.
  static Challenge generate_instance(const Seed& seed, const Track& track);

  // The total value of `solution`, or the error that rejects it.
  vemt::Result<std::uint32_t> evaluate_total_value(const Solution& solution) const;

  bool operator==(const Challenge&) const = default;
};

}  // namespace vemt_challenges::knapsack
