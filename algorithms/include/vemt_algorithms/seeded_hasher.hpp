// Keys of a deterministic keyed hash state, derived from a challenge seed.
//
// The keys depend on the seed alone, so a hash state built from them (keyed_hash.hpp) hashes
// the same data the same way on every run and every machine given the same seed.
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

// Each key is its eight seed bytes read big-endian (key0 from bytes 0 to 7, ..., key3 from bytes
// 24 to 31), XORed with a fixed constant of its own.
HasherKeys seeded_hasher(const vemt_challenges::knapsack::Seed& seed) noexcept;

}  // namespace vemt_algorithms
