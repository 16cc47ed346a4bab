// Generation against its limit: a bare loop of generator steps, one per pair trial.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_challenges/knapsack/rng.hpp"

namespace vemt_challenges::knapsack {
namespace {

std::int64_t pair_trials(std::int64_t n) {
  return n * (n - 1) / 2;
}

// Time per pair trial (the table dominates: the n item trials and n weights are left out).
void report_per_trial(benchmark::State& state, std::int64_t n) {
  state.counters["per_trial"] = benchmark::Counter(
      static_cast<double>(pair_trials(n)) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

Seed bench_seed() {
  Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(3 * i + 1);
  return seed;
}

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
  const std::int64_t steps = pair_trials(state.range(0));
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
    ->ArgsProduct({{1000, 2000, 4000}, {25, 100}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemt_challenges::knapsack
