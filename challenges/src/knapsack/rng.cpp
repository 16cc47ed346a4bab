#include "vemt_challenges/knapsack/rng.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vemt/fault.hpp"

namespace vemt_challenges::knapsack::internal {

namespace {

// The shortest "%g" form of `p` that reads back as the same double, so that a probability just
// above 1 is not shown as "1".
std::string shortest_decimal(double p) {
  char text[32];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, p);
    if (std::strtod(text, nullptr) == p) break;
  }
  return text;
}

}  // namespace

void raise_empty_range_fault() {
  vemt::raise_fault("cannot sample empty range");
}

void raise_invalid_probability_fault(double p) {
  vemt::raise_fault("probability is not in [0, 1]: " + shortest_decimal(p));
}

}  // namespace vemt_challenges::knapsack::internal
