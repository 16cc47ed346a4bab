// Evaluation against its limit: a plain double loop over the same rows and columns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench_support.hpp"
#include "vemt_challenges/knapsack/mod.hpp"

namespace vemt_challenges::knapsack::bench {
namespace {

void BM_EvaluateTotalValue(benchmark::State& state) {
  const Challenge& challenge = evaluation_instance();
  // Built before the timed loop, so shuffling and copying the indices is not measured.
  const Solution solution{selection(static_cast<std::size_t>(state.range(0)))};
  for (auto _ : state) {
    vemt::Result<std::uint32_t> value = challenge.evaluate_total_value(solution);
    benchmark::DoNotOptimize(value.value());
  }
  report_per_pair(state, state.range(0));
}

// The pair sum alone, over indices sorted beforehand.
void BM_PlainDoubleLoop(benchmark::State& state) {
  const Challenge& challenge = evaluation_instance();
  std::vector<std::uint64_t> items = selection(static_cast<std::size_t>(state.range(0)));
  // Ascending order makes the inner loop read each row forwards, with the column index always
  // above the row index.
  std::sort(items.begin(), items.end());
  for (auto _ : state) {
    std::uint32_t total = 0;
    for (std::size_t a = 0; a < items.size(); ++a) {
      const std::vector<std::int32_t>& row = challenge.interaction_values[items[a]];
      for (std::size_t b = a + 1; b < items.size(); ++b) {
        // Unsigned addition wraps modulo 2^32, so a negative value subtracts as expected: 5 and
        // then -3 leave 2.
        total += static_cast<std::uint32_t>(row[items[b]]);
      }
    }
    benchmark::DoNotOptimize(total);
  }
  report_per_pair(state, state.range(0));
}

// 4000 is the whole evaluation instance and the largest usable argument: beyond it, selection's
// resize would append zeros, repeating index 0.
BENCHMARK(BM_PlainDoubleLoop)->Arg(100)->Arg(1000)->Arg(4000);
BENCHMARK(BM_EvaluateTotalValue)->Arg(100)->Arg(1000)->Arg(4000);

}  // namespace
}  // namespace vemt_challenges::knapsack::bench
