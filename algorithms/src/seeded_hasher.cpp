#include "vemt_algorithms/seeded_hasher.hpp"

#include <cstddef>

namespace vemt_algorithms {

namespace {

// The hexadecimal digits 65 to 128 after the point of pi, sixteen per key.
constexpr std::uint64_t kKeyConstants[4] = {0x452821e638d01377, 0xbe5466cf34e90c6c,
                                            0xc0ac29b7c97c50dd, 0x3f84d5b5b5470917};

// Eight seed bytes from `offset` on, the first of them the most significant.
std::uint64_t load_be64(const vemt_challenges::knapsack::Seed& seed, std::size_t offset) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) word = word << 8 | seed[offset + i];
  return word;
}

}  // namespace

HasherKeys seeded_hasher(const vemt_challenges::knapsack::Seed& seed) noexcept {
  return {load_be64(seed, 0) ^ kKeyConstants[0], load_be64(seed, 8) ^ kKeyConstants[1],
          load_be64(seed, 16) ^ kKeyConstants[2], load_be64(seed, 24) ^ kKeyConstants[3]};
}

}  // namespace vemt_algorithms
