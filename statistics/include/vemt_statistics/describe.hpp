// Describing one sample: its five-number summary and mean, a histogram, a geometric mean.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vemt_statistics {

struct Summary {
  std::size_t count = 0;  // the other members are 0 when count is 0
  double min = 0;
  double q1 = 0;  // quartiles by linear interpolation between order statistics
  double median = 0;
  double q3 = 0;
  double max = 0;
  double mean = 0;
};

// The quantile p (0 to 1) of `sorted`, which is sorted and not empty: the order statistic at
// position p·(n−1), interpolated linearly between its two neighbours.
double quantile(std::span<const double> sorted, double p);

Summary summarize(std::vector<double> values);

// Equal-width bins from `low`; bin k holds the values in [low + k·width, low + (k+1)·width),
// the last bin also its upper edge.
struct Histogram {
  double low = 0;
  double width = 1;
  std::vector<std::size_t> counts;
};

// At most `max_bins` bins (at least 1) over the range of `values`: about √n of them, and no
// narrower than 1 when every value is a whole number, so that integer counts are not split
// across bins that cannot hold a value. Empty values give no bins.
Histogram histogram(std::span<const double> values, std::size_t max_bins);

// exp of the mean of the logarithms; 0 values are not allowed (the caller leaves them out).
// NaN for an empty sample.
double geometric_mean(std::span<const double> positive_values);

}  // namespace vemt_statistics
