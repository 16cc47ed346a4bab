// Generation against its limit: a bare loop of generator steps, one per pair trial.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_support.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_challenges/knapsack/rng.hpp"

namespace vemt_challenges::knapsack::bench {
namespace {

void BM_GenerateInstance(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto density = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) {
    Challenge challenge = Challenge::generate_instance(bench_seed(), {n, density});
    benchmark::DoNotOptimize(challenge.interaction_values.data());
  }
  report_per_trial(state, state.range(0));
}

void BM_BareXoshiroSteps(benchmark::State& state) {
  const auto steps = static_cast<std::int64_t>(pairs(static_cast<double>(state.range(0))));
  for (auto _ : state) {
    SeededRng rng = SeededRng::from_seed_bytes(bench_seed());
    std::uint64_t sum = 0;
    for (std::int64_t i = 0; i < steps; ++i) sum += rng.draw_u64();
    benchmark::DoNotOptimize(sum);
  }
  report_per_trial(state, state.range(0));
}

BENCHMARK(BM_BareXoshiroSteps)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateInstance)
    ->ArgsProduct({{1000, 2000, 4000}, {5, 25, 100}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemt_challenges::knapsack::bench
