// The instances of a batch: which seeds and tracks, in which order, and which of them a shard
// runs.
//
// Instance order: track by track in the order the tracks were given, and within a track seed by
// seed, so instance `t * S + k` is seed k on track t (S seeds per track).
//
// Derived seeds (`--seeds S --base-seed B`): seed k is the 32 bytes of the xoshiro256++ steps
// 4k, 4k+1, 4k+2 and 4k+3, each written as 8 little-endian bytes, of the generator that instance
// generation would seed from B (B's bytes as four little-endian state words; an all-zero B
// replaced by the SplitMix64 expansion of 0). So anyone holding the challenge library's
// `SeededRng::from_seed_bytes(B)` and `draw_u64` recomputes seed k without vemt.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vemt_challenges/knapsack/mod.hpp"

namespace vemt_cli {

struct Instance {
  std::uint64_t index = 0;
  vemt_challenges::knapsack::Seed seed{};
  vemt_challenges::knapsack::Track track;
};

// Shard I of N: the instances whose index is congruent to I modulo N.
struct Shard {
  std::uint64_t index = 0;
  std::uint64_t count = 1;

  bool whole() const noexcept { return count == 1; }
  bool holds(std::uint64_t instance_index) const noexcept {
    return instance_index % count == index;
  }
  // "I/N".
  std::string to_string() const;
};

// The first `count` seeds derived from `base` (see the top of this file).
std::vector<vemt_challenges::knapsack::Seed> derive_seeds(
    const vemt_challenges::knapsack::Seed& base, std::uint64_t count);

// A seed file: one seed of 64 hex digits a line; blank lines and surrounding whitespace are
// ignored. Throws InputError naming the line of a malformed seed, or for a file with none.
std::vector<vemt_challenges::knapsack::Seed> read_seed_file(std::string_view path);

// "I/N" with N at least 1 and I below N; throws InputError otherwise.
Shard parse_shard(std::string_view text);

// Every instance of `tracks` × `seeds` that `shard` holds, in instance order.
std::vector<Instance> shard_instances(std::span<const vemt_challenges::knapsack::Track> tracks,
                                      std::span<const vemt_challenges::knapsack::Seed> seeds,
                                      const Shard& shard);

}  // namespace vemt_cli
