/*
 * Turns a table of costs into one step curve per solver. Costs first become ratios to the best
 * cost on the same instance, which needs a pass across solvers; each solver's ratios are then
 * sorted, since from there on only how many lie below a limit matters. tau_points picks the limits
 * from the ratios of all solvers together, so the curves share one axis. Failures stay in the rows
 * as infinite ratios, which keeps them in the denominator of each share.
 */
#include "vemt_statistics/performance_profile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vemt_statistics {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::vector<double> tau_points(const std::vector<std::vector<double>>& sorted_ratios,
                               std::size_t max_points) {
  // Starting with 1 guarantees a first point at 1 even when no solver has a finite ratio; unique
  // removes the duplicate otherwise.
  std::vector<double> finite{1.0};
  for (const std::vector<double>& ratios : sorted_ratios) {
    for (double ratio : ratios) {
      if (ratio != kInfinity) finite.push_back(ratio);
    }
  }
  std::sort(finite.begin(), finite.end());
  finite.erase(std::unique(finite.begin(), finite.end()), finite.end());
  if (finite.size() <= std::max<std::size_t>(max_points, 2)) return finite;
  std::vector<double> grid(max_points);
  const double log_top = std::log(finite.back());
  for (std::size_t k = 0; k < max_points; ++k) {
    // Even steps in the logarithm: a largest ratio of 16 with 5 points gives 1, 2, 4, 8, 16.
    grid[k] = std::exp(log_top * static_cast<double>(k) / static_cast<double>(max_points - 1));
  }
  grid.front() = 1;
  // The round trip through log and exp may land just below the largest ratio, which would then be
  // missed at the last point, so the exact value is stored.
  grid.back() = finite.back();
  return grid;
}

}  // namespace

// The order of the tests matters: two infinite costs would compare equal and turn a shared failure
// into a ratio of 1, and 0 against 0 must be caught before the test for a zero best.
double cost_ratio(double cost, double best) {
  if (cost == kInfinity) return kInfinity;
  if (cost == best) return 1;
  if (best == 0) return kInfinity;
  return cost / best;
}

PerformanceProfile performance_profile(const std::vector<std::vector<double>>& costs,
                                       std::size_t max_points) {
  PerformanceProfile profile;
  if (costs.empty()) return profile;
  const std::size_t instances = costs.front().size();
  std::vector<std::vector<double>> ratios(costs.size(), std::vector<double>(instances));
  for (std::size_t i = 0; i < instances; ++i) {
    double best = kInfinity;
    for (const std::vector<double>& solver : costs) best = std::min(best, solver[i]);
    for (std::size_t s = 0; s < costs.size(); ++s) ratios[s][i] = cost_ratio(costs[s][i], best);
  }
  for (std::vector<double>& solver : ratios) std::sort(solver.begin(), solver.end());
  profile.tau = tau_points(ratios, max_points);
  for (const std::vector<double>& solver : ratios) {
    std::vector<double>& share = profile.share.emplace_back();
    for (double tau : profile.tau) {
      // upper_bound counts ratios equal to tau as within it. Sorted ratios 1, 1.5 and infinity
      // give 2 at tau 1.5, a share of 2/3.
      const auto within = std::upper_bound(solver.begin(), solver.end(), tau) - solver.begin();
      share.push_back(
          instances == 0 ? 0.0 : static_cast<double>(within) / static_cast<double>(instances));
    }
  }
  return profile;
}

}  // namespace vemt_statistics
