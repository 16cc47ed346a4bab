// What a profile twin costs over its metered module: the JSON reader and the examples, each
// timed in the metered build and in its twin in interleaved pairs in one run.
//
//   profile_overhead [--pairs N] [--sample-ms MS]
//
// Each pair times a sample of each build (repeated calls, at least --sample-ms of metered
// work) in alternating order; the ratio printed is the median of the pairs' twin/metered
// ratios, so drifts of the machine's speed cancel out. Every twin call starts from a reset
// profile, as `vemt profile` runs it, so the ratio includes setting the profile up.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json_texts.hpp"
#include "vemt/profile.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/module.hpp"
#include "vemt_host/profile.hpp"

namespace {

using vemt_challenges::knapsack::Challenge;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kUnlimited = std::int64_t{1} << 62;

struct Options {
  int pairs = 21;
  double sample_ms = 20.0;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--pairs" && i + 1 < argc) {
      options.pairs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--sample-ms" && i + 1 < argc) {
      options.sample_ms = std::atof(argv[++i]);
    } else {
      throw std::invalid_argument("usage: profile_overhead [--pairs N] [--sample-ms MS]");
    }
  }
  return options;
}

// One call of a workload in the metered build or in its twin (from a reset profile); returns the
// fuel it used.
struct Workload {
  std::string name;
  std::function<std::int64_t(bool twin)> call;
};

volatile std::size_t sink;

// The JSON kernel's module: not a whole module (no entry_point), so loaded by hand.
class Kernels {
 public:
  explicit Kernels(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    fuel_ = static_cast<std::int64_t*>(symbol("__fuel_remaining"));
    read_json_ = reinterpret_cast<ReadJson>(symbol("kernel_read_json"));
    if (void* profile = dlsym(handle_, "__vemt_profile")) {
      profile_ = reinterpret_cast<VemtProfileFn>(profile)();
    }
  }
  Kernels(const Kernels&) = delete;
  Kernels& operator=(const Kernels&) = delete;
  ~Kernels() { dlclose(handle_); }

  std::int64_t read_json(const std::string& text) const {
    if (profile_ != nullptr) profile_->reset();
    std::atomic_ref(*fuel_).store(kUnlimited, std::memory_order_relaxed);
    sink = read_json_(text.data(), text.size());
    return kUnlimited - std::atomic_ref(*fuel_).load(std::memory_order_relaxed);
  }

 private:
  using ReadJson = std::size_t (*)(const char*, std::size_t);
  void* symbol(const char* name) const {
    void* address = dlsym(handle_, name);
    if (address == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    return address;
  }

  void* handle_;
  std::int64_t* fuel_ = nullptr;
  ReadJson read_json_ = nullptr;
  const VemtProfileState* profile_ = nullptr;
};

vemt_host::Module load(const char* path) {
  vemt::Result<vemt_host::Module> module = vemt_host::Module::load(path);
  if (!module.ok()) throw std::runtime_error(std::string(module.error().message()));
  return std::move(module).value();
}

// A whole module and its twin, called through entry_point.
struct Modules {
  vemt_host::Module metered;
  vemt_host::Module twin;
};

std::function<std::int64_t(bool)> entry_call(const Modules& modules, const Challenge& challenge) {
  return [&modules, &challenge](bool twin) {
    const vemt_host::Module& module = twin ? modules.twin : modules.metered;
    if (twin) vemt_host::reset_profile(module);
    return vemt_host::run_call(module, challenge, {.budget = kUnlimited}).fuel_used();
  };
}

double time_calls(const Workload& w, bool twin, int calls) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < calls; ++i) w.call(twin);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void measure(const Workload& w, const Options& options) {
  const std::int64_t fuel = w.call(false);
  if (w.call(true) != fuel) throw std::runtime_error(w.name + ": the twin's fuel differs");
  int calls = 1;
  while (time_calls(w, false, calls) * 1e3 < options.sample_ms && calls < (1 << 20)) calls *= 2;
  std::vector<double> ratios, metered, twin;
  for (int pair = 0; pair < options.pairs; ++pair) {
    const bool metered_first = pair % 2 == 0;
    const double first = time_calls(w, !metered_first, calls);
    const double second = time_calls(w, metered_first, calls);
    const double m = metered_first ? first : second;
    const double t = metered_first ? second : first;
    ratios.push_back(t / m);
    metered.push_back(m / calls);
    twin.push_back(t / calls);
  }
  std::printf("%-26s %12.1f %12.1f %8.3f %12ld\n", w.name.c_str(), median(metered) * 1e6,
              median(twin) * 1e6, median(ratios), fuel);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    const Kernels kernels(VEMT_KERNELS), kernels_twin(VEMT_KERNELS_TWIN);
    const Modules greedy{load(VEMT_GREEDY), load(VEMT_GREEDY_TWIN)};
    const Modules local_search{load(VEMT_LOCAL_SEARCH), load(VEMT_LOCAL_SEARCH_TWIN)};
    const vemt_challenges::knapsack::Seed seed{};
    const Challenge n1000 = Challenge::generate_instance(seed, {.num_items = 1000, .density = 25});
    const Challenge n200 = Challenge::generate_instance(seed, {.num_items = 200, .density = 50});

    const std::vector<std::pair<std::string, std::string>> texts = vemt_bench::json_texts();
    std::vector<Workload> workloads;
    for (const auto& [name, text] : texts) {
      workloads.push_back({"json_" + name, [&, &text = text](bool twin) {
                             return (twin ? kernels_twin : kernels).read_json(text);
                           }});
    }
    workloads.push_back({"greedy_n1000_d25", entry_call(greedy, n1000)});
    workloads.push_back({"greedy_n200_d50", entry_call(greedy, n200)});
    workloads.push_back({"local_search_n1000_d25", entry_call(local_search, n1000)});
    workloads.push_back({"local_search_n200_d50", entry_call(local_search, n200)});

    std::printf("%-26s %12s %12s %8s %12s\n", "workload", "metered_us", "twin_us", "ratio", "fuel");
    for (const Workload& w : workloads) measure(w, options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "profile_overhead: %s\n", error.what());
    return 2;
  }
}
