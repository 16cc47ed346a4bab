// Performance profiles: for each solver, the share of instances on which its cost is within a
// factor τ of the best cost any solver reached on that instance, as a function of τ ≥ 1.
//
// Costs are "lower is better" and positive; an instance a solver failed has an infinite cost
// and counts at no τ. A value that is better when higher enters as its reciprocal.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vemt_statistics {

struct PerformanceProfile {
  std::vector<double> tau;                 // ascending, starting at 1
  std::vector<std::vector<double>> share;  // share[solver][k]: the share within tau[k]
};

// `costs[solver][instance]`, every solver with the same number of instances. τ runs over the
// distinct finite ratios when there are at most `max_points` of them, otherwise over
// `max_points` geometrically spaced values from 1 to the largest finite ratio.
PerformanceProfile performance_profile(const std::vector<std::vector<double>>& costs,
                                       std::size_t max_points);

// The ratio of `cost` to `best`: infinite for an infinite cost (a failure, even when every
// solver failed), 1 for a finite cost equal to the best (0 included), infinite when only the
// best is 0.
double cost_ratio(double cost, double best);

}  // namespace vemt_statistics
