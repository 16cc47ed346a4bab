/*
 * Describes a sample in three independent ways: order statistics with the mean, bin counts, and a
 * mean taken through logarithms. summarize takes its vector by value and sorts that copy, because
 * quantile indexes straight into ascending data; the extremes are then simply the two ends.
 * histogram needs no sorting: it fixes the number and width of the bins from the sample size and
 * range, then makes one pass to count. An empty sample is answered before any division or
 * indexing, except in quantile, whose caller must rule it out.
 */
#include "vemt_statistics/describe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace vemt_statistics {

double quantile(std::span<const double> sorted, double p) {
  // With the values 1, 2, 3, 4 and p = 0.25 the position is 0.75, so the result lies three
  // quarters of the way from 1 to 2, at 1.75.
  const double position = p * static_cast<double>(sorted.size() - 1);
  const std::size_t below = static_cast<std::size_t>(std::floor(position));
  // At p = 1 the position is the last index and below + 1 would pass the end; the fraction is 0
  // there, so the clamped neighbour adds nothing.
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  const double fraction = position - static_cast<double>(below);
  return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}

Summary summarize(std::vector<double> values) {
  Summary summary;
  if (values.empty()) return summary;
  std::sort(values.begin(), values.end());
  summary.count = values.size();
  summary.min = values.front();
  summary.q1 = quantile(values, 0.25);
  summary.median = quantile(values, 0.5);
  summary.q3 = quantile(values, 0.75);
  summary.max = values.back();
  summary.mean =
      std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  return summary;
}

Histogram histogram(std::span<const double> values, std::size_t max_bins) {
  Histogram result;
  if (values.empty()) return result;
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  const bool whole = std::all_of(values.begin(), values.end(),
                                 [](double value) { return value == std::floor(value); });
  const double range = *high - *low;
  std::size_t bins = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(values.size())))), 1,
      std::max<std::size_t>(max_bins, 1));
  // Equal values have range 0; a width of 1 keeps the division below defined and puts them all in
  // bin 0.
  double width = range > 0 ? range / static_cast<double>(bins) : 1;
  if (whole) {
    // Whole numbers from low to high are range + 1 possible values.
    width = std::max(1.0, std::ceil((range + 1) / static_cast<double>(bins)));
    // Rounding the width up can leave fewer bins than planned, never more. For 100 integers from 0
    // to 4, 10 planned bins become 5 of width 1.
    bins = static_cast<std::size_t>(std::ceil((range + 1) / width));
  }
  result.low = *low;
  result.width = width;
  result.counts.assign(bins, 0);
  for (double value : values) {
    const std::size_t bin = static_cast<std::size_t>((value - *low) / width);
    // For fractional data the maximum divides out to about `bins`, one past the end, so it is
    // counted in the last bin.
    ++result.counts[std::min(bin, bins - 1)];
  }
  return result;
}

double geometric_mean(std::span<const double> positive_values) {
  if (positive_values.empty()) return std::numeric_limits<double>::quiet_NaN();
  double log_sum = 0;
  // Summing logarithms avoids the overflow or underflow that a long running product could reach; 2
  // and 8 give 4.
  for (double value : positive_values) log_sum += std::log(value);
  return std::exp(log_sum / static_cast<double>(positive_values.size()));
}

}  // namespace vemt_statistics
