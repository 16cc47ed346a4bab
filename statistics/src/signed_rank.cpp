/*
 * Tests paired differences by ranking their magnitudes and comparing the rank sums of the two
 * signs. signed_rank_test filters out zeros, has rank_magnitudes assign ranks and report ties, and
 * adds each rank to the side of its difference's sign. The tie report and the sample size then
 * decide between counting sign assignments in exact_p and the normal formula. Ranks are kept in
 * the order of the filtered differences, so the two vectors can be walked with one index.
 */
#include "vemt_statistics/signed_rank.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vemt_statistics {
namespace {

struct Ranked {
  std::vector<double> ranks;  // of |d|, in the order of `nonzero`
  double tie_term = 0;        // Σ(t³−t) over groups of t tied values
  bool tied = false;
};

// Sorts indices rather than values so that ranks can be written back to their original places. For
// 3, -1, 1 the magnitudes 1 and 1 share ranks 1 and 2, giving ranks 3, 1.5, 1.5 and a tie term of
// 2³ - 2 = 6.
Ranked rank_magnitudes(const std::vector<double>& nonzero) {
  std::vector<std::size_t> order(nonzero.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::fabs(nonzero[a]) < std::fabs(nonzero[b]);
  });
  Ranked ranked;
  ranked.ranks.resize(nonzero.size());
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() &&
           std::fabs(nonzero[order[end]]) == std::fabs(nonzero[order[start]])) {
      ++end;
    }
    // Positions start..end-1 hold ranks start+1..end; each gets their mean.
    const double mean_rank = static_cast<double>(start + 1 + end) / 2;
    for (std::size_t k = start; k < end; ++k) ranked.ranks[order[k]] = mean_rank;
    const double t = static_cast<double>(end - start);
    if (end - start > 1) {
      ranked.tied = true;
      ranked.tie_term += t * t * t - t;
    }
    start = end;
  }
  return ranked;
}

// Two-sided exact p of W+ = w for n untied ranks: counts of each rank sum over the 2^n sign
// assignments, built one rank at a time.
double exact_p(std::size_t n, double w) {
  const std::size_t top = n * (n + 1) / 2;
  // The counts add up to 2^n, at most 2^50 under kExactLimit, so 64 bits hold them exactly.
  std::vector<std::uint64_t> ways(top + 1, 0);
  ways[0] = 1;
  for (std::size_t rank = 1; rank <= n; ++rank) {
    // Runs downward so that ways[sum - rank] does not yet include this rank; upward, one rank
    // could be added several times. For n = 3 the counts for sums 0 to 6 end as 1, 1, 1, 2, 1, 1,
    // 1.
    for (std::size_t sum = top; sum >= rank; --sum) ways[sum] += ways[sum - rank];
  }
  // Untied ranks are whole numbers, so the conversion loses nothing.
  const auto observed = static_cast<std::size_t>(w);
  std::uint64_t at_most = 0;
  std::uint64_t at_least = 0;
  for (std::size_t sum = 0; sum <= top; ++sum) {
    if (sum <= observed) at_most += ways[sum];
    if (sum >= observed) at_least += ways[sum];
  }
  const double total = std::ldexp(1.0, static_cast<int>(n));
  // The observed sum counts in both tails, so doubling can pass 1 and is capped. For n = 3, w = 6
  // the smaller tail is 1 and p is 2/8 = 0.25; w = 3 gives 10/8, capped to 1.
  return std::min(1.0, 2 * static_cast<double>(std::min(at_most, at_least)) / total);
}

}  // namespace

SignedRankTest signed_rank_test(std::span<const double> differences) {
  SignedRankTest test;
  test.pairs = differences.size();
  std::vector<double> nonzero;
  for (double d : differences) {
    if (d == 0) {
      ++test.zeros;
    } else {
      nonzero.push_back(d);
    }
  }
  // Returning here also avoids dividing by a rank total of 0 below.
  if (nonzero.empty()) {
    test.exact = true;  // the empty sum has one value
    return test;
  }
  const Ranked ranked = rank_magnitudes(nonzero);
  for (std::size_t i = 0; i < nonzero.size(); ++i) {
    (nonzero[i] > 0 ? test.w_plus : test.w_minus) += ranked.ranks[i];
  }
  test.rank_biserial = (test.w_plus - test.w_minus) / (test.w_plus + test.w_minus);
  const auto n = static_cast<double>(nonzero.size());
  if (nonzero.size() <= kExactLimit && !ranked.tied) {
    test.exact = true;
    test.p_value = exact_p(nonzero.size(), test.w_plus);
    return test;
  }
  const double mean = n * (n + 1) / 4;
  // Two tied differences give 2·3·5/24 - 6/48 = 1.125.
  const double variance = n * (n + 1) * (2 * n + 1) / 24 - ranked.tie_term / 48;
  // The correction may not push the distance past the mean, so anything within 0.5 of it counts as
  // 0.
  const double distance = std::max(0.0, std::fabs(test.w_plus - mean) - 0.5);
  test.z = std::copysign(distance / std::sqrt(variance), test.w_plus - mean);
  // erfc(x/√2) is the probability of a standard normal value at least x away from 0 on either
  // side, so no doubling is needed.
  test.p_value = std::min(1.0, std::erfc(distance / std::sqrt(variance) / std::sqrt(2.0)));
  return test;
}

}  // namespace vemt_statistics
