// A selection of knapsack items that knows what every item would add to it or take from it.
//
// The gain of an item is its value plus its interaction with every selected item: for an item
// outside, what adding it adds; for a selected one, what removing it takes away. Adding or
// removing an item changes every gain by one entry of that item's row, so each move costs one
// pass over a row and every gain can then be read at once.
//
// The pair value of items i and j is read from row i (or row j) alike: generated instances are
// symmetric, and the selection refuses a challenge whose lists do not fit together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vemt/fault.hpp"
#include "vemt_kit/module_kit.hpp"

namespace vemt_examples {

class Selection {
 public:
  explicit Selection(const vemt_kit::Challenge& challenge)
      : challenge_(challenge),
        chosen_(challenge.weights.size(), false),
        gain_(challenge.values.begin(), challenge.values.end()),
        weight_left_(challenge.max_weight) {
    const std::size_t n = challenge.weights.size();
    bool fits_together = challenge.values.size() == n && challenge.interaction_values.size() == n;
    for (const std::vector<std::int32_t>& row : challenge.interaction_values) {
      fits_together = fits_together && row.size() == n;
    }
    if (!fits_together) vemt::raise_fault("the challenge's item lists differ in length");
  }

  std::size_t item_count() const noexcept { return chosen_.size(); }
  bool chosen(std::size_t item) const { return chosen_[item]; }
  std::int64_t gain(std::size_t item) const { return gain_[item]; }
  std::uint32_t weight(std::size_t item) const { return challenge_.weights[item]; }
  std::uint32_t weight_left() const noexcept { return weight_left_; }
  std::int64_t value() const noexcept { return value_; }

  // Whether `item`, not selected, fits into what the selected items leave of the limit.
  bool fits(std::size_t item) const { return weight(item) <= weight_left_; }

  // What selecting `in` in place of the selected `out` adds to the value.
  std::int64_t swap_gain(std::size_t out, std::size_t in) const {
    return gain_[in] - gain_[out] - challenge_.interaction_values[in][out];
  }

  void add(std::size_t item) {
    chosen_[item] = true;
    weight_left_ -= weight(item);
    value_ += gain_[item];
    shift_gains(item, +1);
  }

  void remove(std::size_t item) {
    chosen_[item] = false;
    weight_left_ += weight(item);
    value_ -= gain_[item];
    shift_gains(item, -1);
  }

  vemt_kit::Solution solution() const {
    vemt_kit::Solution solution;
    for (std::size_t item = 0; item < chosen_.size(); ++item) {
      if (chosen_[item]) solution.items.push_back(item);
    }
    return solution;
  }

 private:
  void shift_gains(std::size_t item, std::int64_t sign) {
    const std::vector<std::int32_t>& row = challenge_.interaction_values[item];
    for (std::size_t other = 0; other < gain_.size(); ++other) gain_[other] += sign * row[other];
  }

  const vemt_kit::Challenge& challenge_;
  std::vector<bool> chosen_;
  std::vector<std::int64_t> gain_;
  std::uint32_t weight_left_;
  std::int64_t value_ = 0;
};

}  // namespace vemt_examples
