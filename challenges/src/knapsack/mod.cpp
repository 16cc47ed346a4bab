#include "vemt_challenges/knapsack/mod.hpp"

namespace vemt_challenges::knapsack {

vemt::Result<Track> Track::parse(std::string_view) { return vemt::Error::fixed("unimplemented"); }

std::string Track::to_string() const {
  return "num_items=" + std::to_string(num_items) + ",density=" + std::to_string(density);
}

}  // namespace vemt_challenges::knapsack
