#include "vemt_challenges/knapsack/rng.hpp"

#include <charconv>
#include <string>

#include "vemt/fault.hpp"

namespace vemt_challenges::knapsack::internal {

namespace {

// The shortest "%g" form of `p` that reads back as the same double, so that a probability just
// above 1 is not shown as "1". In module code this is the module's own metered conversion.
std::string shortest_decimal(double p) {
  char text[32];
  const std::to_chars_result end =
      std::to_chars(text, text + sizeof text, p, std::chars_format::general);
  return std::string(text, end.ptr);
}

}  // namespace

void raise_empty_range_fault() {
  vemt::raise_fault("cannot sample empty range");
}

void raise_invalid_probability_fault(double p) {
  vemt::raise_fault("probability is not in [0, 1]: " + shortest_decimal(p));
}

}  // namespace vemt_challenges::knapsack::internal
