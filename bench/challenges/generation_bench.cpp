// Generation against its limit: a bare loop of generator steps, one per pair trial.
#include <benchmark/benchmark.h>
#include <malloc.h>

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

// The same with the C library's heap kept between calls: every call after the first writes into
// memory that the process already has, so the time is that of generation alone, without the
// kernel faulting in (and zeroing) a fresh table page by page. The heap's default trimming is
// restored afterwards.
void BM_GenerateInstanceHeapKept(benchmark::State& state) {
  constexpr int kDefaultThreshold = 128 * 1024;  // the C library's default for both
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  BM_GenerateInstance(state);
  mallopt(M_MMAP_THRESHOLD, kDefaultThreshold);
  mallopt(M_TRIM_THRESHOLD, kDefaultThreshold);
  malloc_trim(0);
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
BENCHMARK(BM_GenerateInstanceHeapKept)
    ->ArgsProduct({{4000}, {5, 25, 100}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemt_challenges::knapsack::bench
