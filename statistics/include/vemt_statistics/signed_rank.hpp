// The Wilcoxon signed-rank test of paired differences (is their median zero?), two-sided.
//
// Zero differences are dropped before ranking (Wilcoxon's own treatment); tied absolute
// differences share the mean of their ranks. With at most kExactLimit differences left and no
// ties among them, the p-value is exact, from the distribution of W+ over all 2^n sign
// assignments; otherwise it comes from the normal approximation of W+, with the variance
// reduced for ties (by Σ(t³−t)/48 over groups of t tied values) and a continuity correction
// of 0.5. The effect size is the matched-pairs rank-biserial correlation
// (W+ − W−) / (W+ + W−): +1 when every difference is positive, −1 when every one is negative.
#pragma once

#include <cstddef>
#include <span>

namespace vemt_statistics {

inline constexpr std::size_t kExactLimit = 50;

struct SignedRankTest {
  std::size_t pairs = 0;  // differences given
  std::size_t zeros = 0;  // of them zero, left out
  double w_plus = 0;      // rank sum of the positive differences
  double w_minus = 0;     // rank sum of the negative differences
  bool exact = false;     // p from the exact distribution, else from the normal approximation
  double z = 0;           // the approximation's standard score (0 when exact)
  double p_value = 1;     // two-sided; 1 when no difference is left
  double rank_biserial = 0;

  std::size_t ranked() const noexcept { return pairs - zeros; }
};

SignedRankTest signed_rank_test(std::span<const double> differences);

}  // namespace vemt_statistics
