#include "vemt_algorithms/seeded_hasher.hpp"

namespace vemt_algorithms {

HasherKeys seeded_hasher(const vemt_challenges::knapsack::Seed&) noexcept { return {}; }

}  // namespace vemt_algorithms
