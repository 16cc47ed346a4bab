// The cost of metering: the same code built plain and metered, in one run, with the ratio
// metered/plain printed after the table.
//
//   BM_read_json/<text>/<build>   the JSON reader over a generated 1 MiB text and the
//                                 standard files (MB/s)
//   BM_read_json_paired/<text>    the same, a plain and a metered parse in turn in every
//                                 iteration: ms of each and metered_per_plain
//   BM_tight_loop/<build>         an arithmetic loop of 1M rounds
//   BM_entry_point/<build>        one entry_point call with "{}" (ns per call; fuel per call)
//   BM_entry_point_threads/...    N threads calling entry_point at once (calls per second)
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "json_texts.hpp"
#include "vemt/abi.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/module.hpp"

namespace {

constexpr std::int64_t kUnlimited = std::int64_t{1} << 62;

// A loaded kernel module (plain or metered) and its two kernels.
struct Kernels {
  explicit Kernels(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle == nullptr) throw std::runtime_error(dlerror());
    read_json = reinterpret_cast<decltype(read_json)>(dlsym(handle, "kernel_read_json"));
    tight_loop = reinterpret_cast<decltype(tight_loop)>(dlsym(handle, "kernel_tight_loop"));
    if (auto* fuel = static_cast<std::int64_t*>(dlsym(handle, "__fuel_remaining"))) {
      *fuel = kUnlimited;
    }
  }
  void* handle;
  std::size_t (*read_json)(const char*, std::size_t) = nullptr;
  std::uint64_t (*tight_loop)(std::uint64_t) = nullptr;
};

const Kernels& kernels(bool metered) {
  static const Kernels plain(VEMT_PLAIN_KERNELS), instrumented(VEMT_METERED_KERNELS);
  return metered ? instrumented : plain;
}

const vemt_host::Module& module(bool metered) {
  static const auto load = [](const char* path) {
    vemt::Result<vemt_host::Module> loaded = vemt_host::Module::load(path);
    if (!loaded.ok()) throw std::runtime_error(std::string(loaded.error().message()));
    loaded.value().set_fuel_remaining(kUnlimited);
    return std::move(loaded).value();
  };
  static const vemt_host::Module plain = load(VEMT_PLAIN_MODULE);
  static const vemt_host::Module instrumented = load(VEMT_METERED_MODULE);
  return metered ? instrumented : plain;
}

void BM_read_json(benchmark::State& state, const std::string& text, bool metered) {
  const Kernels& k = kernels(metered);
  for (auto _ : state) benchmark::DoNotOptimize(k.read_json(text.data(), text.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Both builds in turn within each iteration, each parse timed on its own. This machine's speed
// drifts over seconds (shared cores), which moves the separate plain and metered runs above
// apart by more than metering does; pairs see the same speed, so their ratio holds still.
void BM_read_json_paired(benchmark::State& state, const std::string& text) {
  using Clock = std::chrono::steady_clock;
  const Kernels& plain = kernels(false);
  const Kernels& metered = kernels(true);
  Clock::duration plain_total{};
  Clock::duration metered_total{};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(plain.read_json(text.data(), text.size()));
    const Clock::time_point middle = Clock::now();
    benchmark::DoNotOptimize(metered.read_json(text.data(), text.size()));
    metered_total += Clock::now() - middle;
    plain_total += middle - start;
  }
  const auto ms = [&](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["plain_ms"] = ms(plain_total);
  state.counters["metered_ms"] = ms(metered_total);
  state.counters["metered_per_plain"] = ms(metered_total) / ms(plain_total);
}

void BM_tight_loop(benchmark::State& state, bool metered) {
  const Kernels& k = kernels(metered);
  for (auto _ : state) benchmark::DoNotOptimize(k.tight_loop(1 << 20));
}

// One call as a host makes it: the text from the shared allocator, entry_point, and the
// release of the error value it answers with.
void call_once(const vemt_host::Module& m) {
  VemtHyperparameterText text{static_cast<std::uint8_t*>(vemt_alloc(2, 1)), 2, 2};
  text.ptr[0] = '{';
  text.ptr[1] = '}';
  static const vemt_challenges::knapsack::Challenge challenge;
  if (VemtError* error = m.entry_point(challenge, {}, text)) error->ops->release(error);
}

void BM_entry_point(benchmark::State& state, bool metered) {
  const vemt_host::Module& m = module(metered);
  const std::int64_t before = m.fuel_remaining();
  for (auto _ : state) call_once(m);
  state.counters["fuel_per_call"] =
      static_cast<double>(before - m.fuel_remaining()) / static_cast<double>(state.iterations());
}

void BM_entry_point_threads(benchmark::State& state, bool metered) {
  const vemt_host::Module& m = module(metered);
  for (auto _ : state) call_once(m);
  state.SetItemsProcessed(state.iterations());
}

// Prints metered/plain for every benchmark that ran in both builds.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the library's own console output does.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Single runs, or the median of repetitions.
      const bool wanted =
          run.run_type == Run::RT_Iteration ? run.repetitions <= 1 : run.aggregate_name == "median";
      if (!wanted || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      for (const std::string build : {"/plain", "/metered"}) {
        if (auto at = name.find(build); at != std::string::npos) {
          times_[name.erase(at, build.size())][build == "/metered"] = run.GetAdjustedRealTime();
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nmetered/plain (real time)\n");
    for (const auto& [name, times] : times_) {
      if (times.size() == 2)
        std::printf("  %-52s %6.3f\n", name.c_str(), times.at(true) / times.at(false));
    }
  }

 private:
  std::map<std::string, std::map<bool, double>> times_;
};

void register_benchmarks() {
  static const auto stored = vemt_bench::json_texts();
  for (const auto& [name, text] : stored) {
    for (bool metered : {false, true}) {
      const std::string build = metered ? "metered" : "plain";
      benchmark::RegisterBenchmark(("BM_read_json/" + name + "/" + build).c_str(), BM_read_json,
                                   text, metered)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("BM_read_json_paired/" + name).c_str(), BM_read_json_paired, text)
        ->Unit(benchmark::kMillisecond);
  }
  for (bool metered : {false, true}) {
    const std::string build = metered ? "metered" : "plain";
    benchmark::RegisterBenchmark(("BM_tight_loop/" + build).c_str(), BM_tight_loop, metered)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_entry_point/" + build).c_str(), BM_entry_point, metered);
    benchmark::RegisterBenchmark(("BM_entry_point_threads/" + build).c_str(),
                                 BM_entry_point_threads, metered)
        ->Threads(1)
        ->Threads(2)
        ->Threads(4)
        ->Threads(8)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_benchmarks();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
