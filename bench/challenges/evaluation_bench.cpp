// Evaluation against its limit: a plain double loop over the same rows and columns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_challenges/knapsack/rng.hpp"

namespace vemt_challenges::knapsack {
namespace {

constexpr std::uint64_t kItems = 4000;

// One instance of 4000 items whose weight limit admits every selection.
const Challenge& instance() {
  static const Challenge challenge = [] {
    Challenge c = Challenge::generate_instance(Seed{}, {kItems, 25});
    c.max_weight = std::numeric_limits<std::uint32_t>::max();
    return c;
  }();
  return challenge;
}

// k distinct indices in random order.
std::vector<std::uint64_t> selection(std::size_t k) {
  std::vector<std::uint64_t> items(kItems);
  std::iota(items.begin(), items.end(), 0);
  SeededRng rng = SeededRng::from_u64(k);
  std::shuffle(items.begin(), items.end(), rng);
  items.resize(k);
  return items;
}

void report_per_pair(benchmark::State& state) {
  const double k = static_cast<double>(state.range(0));
  state.counters["per_pair"] =
      benchmark::Counter(k * (k - 1) / 2 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EvaluateTotalValue(benchmark::State& state) {
  const Challenge& challenge = instance();
  const Solution solution{selection(static_cast<std::size_t>(state.range(0)))};
  for (auto _ : state) {
    vemt::Result<std::uint32_t> value = challenge.evaluate_total_value(solution);
    benchmark::DoNotOptimize(value.value());
  }
  report_per_pair(state);
}

// The pair sum alone, over indices sorted beforehand.
void BM_PlainDoubleLoop(benchmark::State& state) {
  const Challenge& challenge = instance();
  std::vector<std::uint64_t> items = selection(static_cast<std::size_t>(state.range(0)));
  std::sort(items.begin(), items.end());
  for (auto _ : state) {
    std::uint32_t total = 0;
    for (std::size_t a = 0; a < items.size(); ++a) {
      const std::vector<std::int32_t>& row = challenge.interaction_values[items[a]];
      for (std::size_t b = a + 1; b < items.size(); ++b) {
        total += static_cast<std::uint32_t>(row[items[b]]);
      }
    }
    benchmark::DoNotOptimize(total);
  }
  report_per_pair(state);
}

BENCHMARK(BM_PlainDoubleLoop)->Arg(100)->Arg(1000)->Arg(4000);
BENCHMARK(BM_EvaluateTotalValue)->Arg(100)->Arg(1000)->Arg(4000);

}  // namespace
}  // namespace vemt_challenges::knapsack
