// Generation and evaluation inside modules, metered and plain. Both modules come from one
// source and differ only by the metering pass, so the ratio of their times is what metering
// costs. The budget is set to the largest value before every call, as a host would before a run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "vemt_challenges/knapsack/mod.hpp"

namespace vemt_challenges::knapsack::bench {
namespace {

// One of the two benchmark modules, loaded the way a host loads a module: every symbol bound
// now, none added to the global scope.
class BenchModule {
 public:
  explicit BenchModule(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
    fuel_ = symbol<std::int64_t>("__fuel_remaining");
    generate_ = symbol<GenerateFn>("bench_generate");
    evaluate_ = symbol<EvaluateFn>("bench_evaluate");
  }

  std::uint32_t generate(const Seed& seed, const Track& track) const {
    refuel();
    return generate_(&seed, track.num_items, track.density);
  }

  std::uint32_t evaluate(const Challenge& challenge, const Solution& solution) const {
    refuel();
    return evaluate_(&challenge, &solution);
  }

 private:
  using GenerateFn = std::uint32_t(const Seed*, std::uint64_t, std::uint32_t);
  using EvaluateFn = std::uint32_t(const Challenge*, const Solution*);

  struct Unload {
    void operator()(void* handle) const { dlclose(handle); }
  };

  template <class T>
  T* symbol(const char* name) const {
    void* address = dlsym(handle_.get(), name);
    if (!address) throw std::runtime_error(std::string("module lacks ") + name);
    return reinterpret_cast<T*>(address);
  }

  // The module updates its budget with relaxed atomic operations; so does the host.
  void refuel() const {
    std::atomic_ref<std::int64_t>(*fuel_).store(std::numeric_limits<std::int64_t>::max(),
                                                std::memory_order_relaxed);
  }

  std::unique_ptr<void, Unload> handle_;
  std::int64_t* fuel_ = nullptr;
  GenerateFn* generate_ = nullptr;
  EvaluateFn* evaluate_ = nullptr;
};

enum class Build { kPlain, kMetered };

const BenchModule& module(Build build) {
  static const BenchModule plain(VEMT_PLAIN_MODULE_PATH);
  static const BenchModule metered(VEMT_METERED_MODULE_PATH);
  return build == Build::kPlain ? plain : metered;
}

void BM_GenerateInModule(benchmark::State& state, Build build) {
  const BenchModule& bench_module = module(build);
  const Track track{static_cast<std::uint64_t>(state.range(0)),
                    static_cast<std::uint32_t>(state.range(1))};
  for (auto _ : state) benchmark::DoNotOptimize(bench_module.generate(bench_seed(), track));
  report_per_trial(state, state.range(0));
}

void BM_EvaluateInModule(benchmark::State& state, Build build) {
  const BenchModule& bench_module = module(build);
  const Challenge& challenge = evaluation_instance();
  const Solution solution{selection(static_cast<std::size_t>(state.range(0)))};
  for (auto _ : state) benchmark::DoNotOptimize(bench_module.evaluate(challenge, solution));
  report_per_pair(state, state.range(0));
}

BENCHMARK_CAPTURE(BM_GenerateInModule, plain, Build::kPlain)
    ->ArgsProduct({{1000, 2000, 4000}, {25, 100}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GenerateInModule, metered, Build::kMetered)
    ->ArgsProduct({{1000, 2000, 4000}, {25, 100}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvaluateInModule, plain, Build::kPlain)->Arg(100)->Arg(1000)->Arg(4000);
BENCHMARK_CAPTURE(BM_EvaluateInModule, metered, Build::kMetered)->Arg(100)->Arg(1000)->Arg(4000);

}  // namespace
}  // namespace vemt_challenges::knapsack::bench
