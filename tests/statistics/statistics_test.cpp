/*
 * Checks the statistics library in two ways. Summaries, geometric means and signed-rank tests run
 * over tables of precomputed cases, while histograms, performance profiles and cost ratios are
 * compared with results small enough to work out by hand. The case structs stand above the
 * included tables because those are built from them. The tests share only these constants and can
 * run in any order.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vemt_statistics/describe.hpp"
#include "vemt_statistics/performance_profile.hpp"
#include "vemt_statistics/signed_rank.hpp"

namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::Pointwise;

struct SummaryCase {
  std::vector<double> values;
  double min, q1, median, q3, max, mean;
};
struct GeometricMeanCase {
  std::vector<double> values;
  double mean;
};
// One row of the signed-rank table. The name only labels failures; the fields from zeros onward
// are expected results for differences.
struct SignedRankCase {
  const char* name;
  std::vector<double> differences;
  std::size_t zeros;
  double w_plus, w_minus;
  bool exact;
  double p_value, rank_biserial;
};

// Expected values computed by make_cases.py with Python's statistics module and by
// enumerating sign assignments.
#include "statistics_cases.inc"

constexpr double kTolerance = 1e-12;

TEST(Summary, MatchesPythonsInclusiveQuartiles) {
  for (const SummaryCase& c : kSummaryCases) {
    const vemt_statistics::Summary s = vemt_statistics::summarize(c.values);
    EXPECT_EQ(s.count, c.values.size());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. The allowed error is absolute, 1e-9.
    EXPECT_THAT((std::vector{s.min, s.q1, s.median, s.q3, s.max, s.mean}),
                Pointwise(DoubleNear(kTolerance * 1000),
                          std::vector{c.min, c.q1, c.median, c.q3, c.max, c.mean}));
  }
  EXPECT_EQ(vemt_statistics::summarize({}).count, 0u);
}

TEST(GeometricMean, MatchesPythonsStatistics) {
  for (const GeometricMeanCase& c : kGeometricMeanCases) {
    // The tolerance is relative to the expected mean, so a row needs a positive mean to leave any
    // room for rounding.
    EXPECT_NEAR(vemt_statistics::geometric_mean(c.values), c.mean, c.mean * 1e-12);
  }
  EXPECT_TRUE(std::isnan(vemt_statistics::geometric_mean({})));
}

TEST(SignedRank, MatchesAnIndependentComputation) {
  for (const SignedRankCase& c : kSignedRankCases) {
    SCOPED_TRACE(c.name);
    const vemt_statistics::SignedRankTest t = vemt_statistics::signed_rank_test(c.differences);
    EXPECT_EQ(t.pairs, c.differences.size());
    EXPECT_EQ(t.zeros, c.zeros);
    EXPECT_DOUBLE_EQ(t.w_plus, c.w_plus);
    EXPECT_DOUBLE_EQ(t.w_minus, c.w_minus);
    EXPECT_EQ(t.exact, c.exact);
    EXPECT_NEAR(t.p_value, c.p_value, 1e-9);
    EXPECT_NEAR(t.rank_biserial, c.rank_biserial, kTolerance);
  }
}

// Negating each difference is the same as swapping each pair: the p-value must stay, while the
// effect size and z change sign. The 0 becomes -0.0, which must still be treated as zero.
TEST(SignedRank, SwappingThePairsMirrorsTheTest) {
  const std::vector<double> d{4, -1, 2, 2, 7, -3, 5, 0, 6};
  std::vector<double> negated;
  for (double x : d) negated.push_back(-x);
  const auto forward = vemt_statistics::signed_rank_test(d);
  const auto backward = vemt_statistics::signed_rank_test(negated);
  EXPECT_DOUBLE_EQ(forward.p_value, backward.p_value);
  EXPECT_DOUBLE_EQ(forward.rank_biserial, -backward.rank_biserial);
  EXPECT_DOUBLE_EQ(forward.z, -backward.z);
}

TEST(Histogram, WholeNumbersGetWholeBins) {
  // Range 0..9 is ten whole values; √20 ≈ 5 bins of width 2.
  std::vector<double> values;
  // Each of 0 to 9 occurs twice, so a bin covering two whole values holds four.
  for (int k = 0; k < 20; ++k) values.push_back(k % 10);
  const vemt_statistics::Histogram h = vemt_statistics::histogram(values, 50);
  EXPECT_EQ(h.low, 0);
  EXPECT_EQ(h.width, 2);
  EXPECT_THAT(h.counts, ElementsAre(4, 4, 4, 4, 4));
  // Three distinct values among a hundred never share a bin; one value gets one bin.
  std::vector<double> three;
  // The remainder is 0 for 34 of the numbers 0 to 99 and 1 or 2 for 33 each, hence the uneven
  // first count.
  for (int k = 0; k < 100; ++k) three.push_back(5 + k % 3);
  EXPECT_THAT(vemt_statistics::histogram(three, 50).counts, ElementsAre(34, 33, 33));
  EXPECT_THAT(vemt_statistics::histogram(std::vector<double>{3, 3}, 50).counts, ElementsAre(2));
  // Fractions: the largest value falls in the last bin.
  const auto fractions = vemt_statistics::histogram(std::vector<double>{0, 0.5, 1.0, 1.5}, 2);
  EXPECT_THAT(fractions.counts, ElementsAre(2, 2));
  EXPECT_TRUE(vemt_statistics::histogram({}, 10).counts.empty());
}

TEST(PerformanceProfile, SharesWithinEachFactorOfTheBest) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Instance by instance the best costs are 1, 4, 5 and 2; by hand, the ratios are
  // A: 1, 1, 2, inf and B: 2, 1.5, 1, 1.
  const auto profile = vemt_statistics::performance_profile({{1, 4, 10, inf}, {2, 6, 5, 2}}, 100);
  // Only finite ratios appear as factors. The infinite one still counts among the four instances,
  // so the first share ends at 3/4.
  EXPECT_THAT(profile.tau, ElementsAre(1, 1.5, 2));
  EXPECT_THAT(profile.share[0], ElementsAre(0.5, 0.5, 0.75));
  EXPECT_THAT(profile.share[1], ElementsAre(0.5, 0.75, 1));
  // Too many distinct ratios: a geometric grid from 1 to the largest.
  std::vector<double> rising;
  for (int k = 1; k <= 1000; ++k) rising.push_back(k);
  // The second solver always costs 1, so the first one's ratios are 1 to 1000. Four points in
  // equal factors are then 1, 10, 100 and 1000.
  const auto grid = vemt_statistics::performance_profile({rising, std::vector(1000, 1.0)}, 4);
  EXPECT_THAT(grid.tau, Pointwise(DoubleNear(1e-9), std::vector{1.0, 10.0, 100.0, 1000.0}));
  // The inner grid points land a rounding error either side of 10 and 100.
  EXPECT_THAT(grid.share[0], Pointwise(DoubleNear(0.0011), std::vector{0.001, 0.01, 0.1, 1.0}));
}

// Plain division would give NaN for 0/0 and for inf/inf. The expected results are 1 for two zero
// costs and infinity whenever the first cost is infinite.
TEST(PerformanceProfile, RatiosOfZeroAndInfiniteCosts) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(vemt_statistics::cost_ratio(0, 0), 1);
  EXPECT_EQ(vemt_statistics::cost_ratio(3, 0), inf);
  EXPECT_EQ(vemt_statistics::cost_ratio(inf, inf), inf);
  EXPECT_EQ(vemt_statistics::cost_ratio(inf, 2), inf);
  EXPECT_EQ(vemt_statistics::cost_ratio(6, 2), 3);
}

}  // namespace
