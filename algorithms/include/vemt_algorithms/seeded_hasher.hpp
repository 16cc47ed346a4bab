// Keys of a deterministic keyed hash state, derived from a challenge seed.
#pragma once

#include <cstdint>

#include "vemt_challenges/knapsack/mod.hpp"

namespace vemt_algorithms {

struct HasherKeys {
  std::uint64_t key0;
  std::uint64_t key1;
  std::uint64_t key2;
  std::uint64_t key3;

  bool operator==(const HasherKeys&) const = default;
};

HasherKeys seeded_hasher(const vemt_challenges::knapsack::Seed& seed) noexcept;

}  // namespace vemt_algorithms
