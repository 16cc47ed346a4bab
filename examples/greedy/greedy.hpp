// Greedy by value per weight, pair interactions included: take the item whose gain per unit of
// weight is highest among those that fit and add something, until none is left. An item's gain
// grows with every partner taken, so the order is decided afresh after each pick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "selection.hpp"

namespace vemt_examples {

// Whether gain `a` per weight `wa` beats gain `b` per weight `wb`, both gains positive: compared
// crosswise, so no division rounds; a weightless item beats any other.
inline bool better_per_weight(std::int64_t a, std::uint32_t wa, std::int64_t b, std::uint32_t wb) {
  return a * static_cast<std::int64_t>(wb) > b * static_cast<std::int64_t>(wa);
}

inline std::optional<std::size_t> best_addition(const Selection& selection) {
  std::optional<std::size_t> best;
  for (std::size_t item = 0; item < selection.item_count(); ++item) {
    if (selection.chosen(item) || selection.gain(item) <= 0 || !selection.fits(item)) continue;
    if (!best || better_per_weight(selection.gain(item), selection.weight(item),
                                   selection.gain(*best), selection.weight(*best))) {
      best = item;
    }
  }
  return best;
}

inline void fill_by_value_per_weight(Selection& selection) {
  while (const std::optional<std::size_t> item = best_addition(selection)) selection.add(*item);
}

}  // namespace vemt_examples
