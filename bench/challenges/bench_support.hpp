// What the challenge benchmarks share: the inputs and the per-trial and per-pair counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_challenges/knapsack/rng.hpp"

namespace vemt_challenges::knapsack::bench {

// The size of the instance that evaluation is measured on.
inline constexpr std::uint64_t kEvaluationItems = 4000;

inline Seed bench_seed() {
  Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(3 * i + 1);
  return seed;
}

inline double pairs(double count) {
  return count * (count - 1) / 2;
}

// Time per pair trial of an instance of n items (the table dominates: the n item trials and n
// weights are left out).
inline void report_per_trial(benchmark::State& state, std::int64_t n) {
  state.counters["per_trial"] =
      benchmark::Counter(pairs(static_cast<double>(n)) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Time per pair read by an evaluation of k items.
inline void report_per_pair(benchmark::State& state, std::int64_t k) {
  state.counters["per_pair"] =
      benchmark::Counter(pairs(static_cast<double>(k)) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One instance of kEvaluationItems items whose weight limit admits every selection.
inline const Challenge& evaluation_instance() {
  static const Challenge challenge = [] {
    Challenge c = Challenge::generate_instance(Seed{}, {kEvaluationItems, 25});
    c.max_weight = std::numeric_limits<std::uint32_t>::max();
    return c;
  }();
  return challenge;
}

// k distinct indices of the evaluation instance, in random order.
inline std::vector<std::uint64_t> selection(std::size_t k) {
  std::vector<std::uint64_t> items(kEvaluationItems);
  std::iota(items.begin(), items.end(), 0);
  SeededRng rng = SeededRng::from_u64(k);
  std::shuffle(items.begin(), items.end(), rng);
  items.resize(k);
  return items;
}

}  // namespace vemt_challenges::knapsack::bench
