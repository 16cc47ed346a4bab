/*
 * Lists a batch's instances by deriving seeds from a base seed, pairing every track with every
 * seed under one running index, and keeping those whose index the shard holds.
 */
#include <cstdint>

#include "vemt_challenges/knapsack/rng.hpp"
#include "vemt_host/batch.hpp"

namespace vemt_host {
namespace {

namespace knapsack = vemt_challenges::knapsack;

void store_le64(std::uint64_t word, std::uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(word >> (8 * i));
}

}  // namespace

std::string Shard::to_string() const {
  return std::to_string(index) + "/" + std::to_string(count);
}

std::vector<knapsack::Seed> derive_seeds(const knapsack::Seed& base, std::uint64_t count) {
  knapsack::SeededRng rng = knapsack::SeededRng::from_seed_bytes(base);
  std::vector<knapsack::Seed> seeds(count);
  for (knapsack::Seed& seed : seeds) {
    // Four 64-bit draws fill one seed, least significant byte first whatever the machine's byte
    // order.
    for (std::size_t word = 0; word < 4; ++word) store_le64(rng.draw_u64(), &seed[8 * word]);
  }
  return seeds;
}

std::vector<Instance> shard_instances(std::span<const knapsack::Track> tracks,
                                      std::span<const knapsack::Seed> seeds, const Shard& shard) {
  std::vector<Instance> instances;
  std::uint64_t index = 0;
  for (const knapsack::Track& track : tracks) {
    for (const knapsack::Seed& seed : seeds) {
      if (shard.holds(index)) instances.push_back({index, seed, track});
      // Skipped instances count too: with 3 seeds, the second track starts at index 3 in every
      // shard.
      ++index;
    }
  }
  return instances;
}

}  // namespace vemt_host
