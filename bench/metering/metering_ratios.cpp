// What metering costs on the code solvers run: every workload built plain and metered from one
// source, timed in interleaved pairs in one run, with the fuel one metered call spends.
//
//   metering_ratios [--json] [--pairs N] [--sample-ms MS] [--thread-seconds S] [--only TEXT]
//                   [--calls N [--build plain|metered]]
//
// --only keeps the workloads whose names contain TEXT (and skips thread scaling unless TEXT
// names the dynamic program), for profiling one of them. --calls N times nothing: it makes N
// calls of each kept workload in the plain build, then N in the metered one (or in the one
// --build names), for a tool that counts instructions (instruction_ratios.sh).
// Each pair times a sample of the plain build and one of the metered build (repeated calls, at
// least --sample-ms of plain work), in alternating order; the ratio printed is the median of
// the pairs' metered/plain ratios, so drifts of this shared machine's speed cancel out. Fuel per
// call is the same on every run. Thread scaling runs the dynamic program on 1, 2, 4 and 8
// threads at once, each thread alternating plain and metered calls, and reports calls per
// CPU-second per thread for both builds.
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json_texts.hpp"
#include "vemt/abi.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/module.hpp"

namespace {

using vemt_challenges::knapsack::Challenge;
using vemt_challenges::knapsack::Seed;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kUnlimited = std::int64_t{1} << 62;

struct Options {
  bool json = false;
  int pairs = 41;
  double sample_ms = 2.0;
  double thread_seconds = 1.0;
  std::string only;
  int calls = 0;
  std::vector<bool> builds{false, true};  // plain, metered
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--pairs" && has_value) {
      options.pairs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--sample-ms" && has_value) {
      options.sample_ms = std::atof(argv[++i]);
    } else if (arg == "--thread-seconds" && has_value) {
      options.thread_seconds = std::atof(argv[++i]);
    } else if (arg == "--only" && has_value) {
      options.only = argv[++i];
    } else if (arg == "--calls" && has_value) {
      options.calls = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--build" && has_value &&
               (argv[i + 1] == std::string("plain") || argv[i + 1] == std::string("metered"))) {
      options.builds = {argv[++i] == std::string("metered")};
    } else {
      throw std::invalid_argument(
          "usage: metering_ratios [--json] [--pairs N] [--sample-ms MS] "
          "[--thread-seconds S] [--only TEXT] [--calls N [--build plain|metered]]");
    }
  }
  return options;
}

// One kernel module (plain or metered), loaded the way a host loads a module.
class KernelModule {
 public:
  explicit KernelModule(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    fuel_ = symbol<std::int64_t>("__fuel_remaining");
    read_json = symbol<std::size_t(const char*, std::size_t)>("kernel_read_json");
    tight_loop = symbol<std::uint64_t(std::uint64_t)>("kernel_tight_loop");
    knapsack_dp = symbol<std::uint64_t(const Challenge*)>("kernel_knapsack_dp");
    sort_greedy = symbol<std::uint64_t(const Challenge*)>("kernel_sort_greedy");
    hash_walk = symbol<std::uint64_t(std::uint64_t, std::uint64_t)>("kernel_hash_walk");
    generate = symbol<std::uint32_t(const Seed*, std::uint64_t, std::uint32_t)>("kernel_generate");
    refuel();  // a plain build keeps the budget unspent; a metered one would stop at 10000
  }
  KernelModule(const KernelModule&) = delete;
  KernelModule& operator=(const KernelModule&) = delete;
  ~KernelModule() { dlclose(handle_); }

  std::int64_t fuel() const { return std::atomic_ref(*fuel_).load(std::memory_order_relaxed); }
  void refuel() const { std::atomic_ref(*fuel_).store(kUnlimited, std::memory_order_relaxed); }

  std::size_t (*read_json)(const char*, std::size_t) = nullptr;
  std::uint64_t (*tight_loop)(std::uint64_t) = nullptr;
  std::uint64_t (*knapsack_dp)(const Challenge*) = nullptr;
  std::uint64_t (*sort_greedy)(const Challenge*) = nullptr;
  std::uint64_t (*hash_walk)(std::uint64_t, std::uint64_t) = nullptr;
  std::uint32_t (*generate)(const Seed*, std::uint64_t, std::uint32_t) = nullptr;

 private:
  template <class T>
  T* symbol(const char* name) const {
    void* address = dlsym(handle_, name);
    if (address == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<T*>(address);
  }

  void* handle_;
  std::int64_t* fuel_ = nullptr;
};

const KernelModule& kernels(bool metered) {
  static const KernelModule plain(VEMT_PLAIN_KERNELS), instrumented(VEMT_METERED_KERNELS);
  return metered ? instrumented : plain;
}

const vemt_host::Module& entry_module(bool metered) {
  static const auto load = [](const char* path) {
    vemt::Result<vemt_host::Module> loaded = vemt_host::Module::load(path);
    if (!loaded.ok()) throw std::runtime_error(std::string(loaded.error().message()));
    loaded.value().set_fuel_remaining(kUnlimited);  // as for the kernels
    return std::move(loaded).value();
  };
  static const vemt_host::Module plain = load(VEMT_PLAIN_MODULE);
  static const vemt_host::Module instrumented = load(VEMT_METERED_MODULE);
  return metered ? instrumented : plain;
}

Seed kernel_seed() {
  Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(5 * i + 2);
  return seed;
}

const Challenge& challenge_200() {
  static const Challenge challenge = Challenge::generate_instance(kernel_seed(), {200, 25});
  return challenge;
}

// A workload: one call in either build, and the fuel left in the metered build's budget.
struct Workload {
  std::string name;
  std::function<void(bool metered)> call;
  std::function<std::int64_t()> metered_fuel;
  std::function<void()> refuel;
};

volatile std::uint64_t sink;

std::vector<Workload> workloads() {
  std::vector<Workload> list;
  const auto kernel = [&](std::string name, std::function<std::uint64_t(const KernelModule&)> run) {
    list.push_back({std::move(name), [run](bool metered) { sink = run(kernels(metered)); },
                    [] { return kernels(true).fuel(); }, [] { kernels(true).refuel(); }});
  };
  static const std::vector<std::pair<std::string, std::string>> texts = vemt_bench::json_texts();
  for (const auto& [name, text] : texts) {
    kernel("json_" + name,
           [&text = text](const KernelModule& k) { return k.read_json(text.data(), text.size()); });
  }
  list.push_back({"entry_point_{}",
                  [](bool metered) {
                    const vemt_host::Module& m = entry_module(metered);
                    VemtHyperparameterText text{static_cast<std::uint8_t*>(vemt_alloc(2, 1)), 2, 2};
                    std::memcpy(text.ptr, "{}", 2);
                    static const Challenge empty;
                    if (VemtError* error = m.entry_point(empty, {}, text)) {
                      error->ops->release(error);
                    }
                  },
                  [] { return entry_module(true).fuel_remaining(); },
                  [] { entry_module(true).set_fuel_remaining(kUnlimited); }});
  kernel("knapsack_dp_n200", [](const KernelModule& k) { return k.knapsack_dp(&challenge_200()); });
  kernel("sort_greedy_n200", [](const KernelModule& k) { return k.sort_greedy(&challenge_200()); });
  kernel("hash_walk_4096", [](const KernelModule& k) { return k.hash_walk(12345, 4096); });
  kernel("generate_n1000_d25", [](const KernelModule& k) {
    static const Seed seed = kernel_seed();
    return k.generate(&seed, 1000, 25);
  });
  kernel("tight_loop_1M", [](const KernelModule& k) { return k.tight_loop(1 << 20); });
  return list;
}

double seconds_of(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double time_calls(const Workload& w, bool metered, int calls) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < calls; ++i) w.call(metered);
  return seconds_of(Clock::now() - start);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Row {
  std::string name;
  double plain_us = 0;
  double metered_us = 0;
  double ratio = 0;
  std::int64_t fuel_per_call = 0;
};

Row measure(const Workload& w, const Options& options) {
  w.refuel();
  const std::int64_t before = w.metered_fuel();
  w.call(true);
  const std::int64_t fuel_per_call = before - w.metered_fuel();

  int calls = 1;
  while (time_calls(w, false, calls) * 1e3 < options.sample_ms && calls < (1 << 24)) calls *= 2;
  time_calls(w, true, calls);  // warm the metered build too
  std::vector<double> ratios, plain, metered;
  for (int pair = 0; pair < options.pairs; ++pair) {
    w.refuel();
    const bool plain_first = pair % 2 == 0;
    const double first = time_calls(w, !plain_first, calls);
    const double second = time_calls(w, plain_first, calls);
    const double p = plain_first ? first : second;
    const double m = plain_first ? second : first;
    ratios.push_back(m / p);
    plain.push_back(p / calls);
    metered.push_back(m / calls);
  }
  return {w.name, median(plain) * 1e6, median(metered) * 1e6, median(ratios), fuel_per_call};
}

struct ScalingRow {
  int threads = 0;
  double plain = 0;
  double metered = 0;
};

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Calls per CPU-second per thread of the dynamic program, `threads` threads at once. Each
// thread alternates plain and metered calls and times each on its own CPU clock, so both
// builds see the same load from the other threads and from the rest of the machine.
ScalingRow dp_calls_per_cpu_second(int threads, double seconds) {
  kernels(true).refuel();
  std::atomic<bool> stop{false};
  std::vector<std::array<double, 2>> cpu(static_cast<std::size_t>(threads));
  std::vector<std::array<std::uint64_t, 2>> calls(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const auto slot = static_cast<std::size_t>(t);
      for (std::uint64_t pair = 0; !stop.load(std::memory_order_relaxed); ++pair) {
        for (int turn = 0; turn < 2; ++turn) {
          const int metered = (turn + static_cast<int>(pair % 2)) % 2;
          const double start = thread_cpu_seconds();
          sink = kernels(metered != 0).knapsack_dp(&challenge_200());
          cpu[slot][metered] += thread_cpu_seconds() - start;
          ++calls[slot][metered];
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& worker : workers) worker.join();
  ScalingRow row{threads, 0, 0};
  for (std::size_t t = 0; t < cpu.size(); ++t) {
    row.plain += static_cast<double>(calls[t][0]) / cpu[t][0] / threads;
    row.metered += static_cast<double>(calls[t][1]) / cpu[t][1] / threads;
  }
  return row;
}

std::vector<ScalingRow> thread_scaling(const Options& options) {
  std::vector<ScalingRow> rows;
  for (int threads : {1, 2, 4, 8})
    rows.push_back(dp_calls_per_cpu_second(threads, options.thread_seconds));
  return rows;
}

void print_table(const std::vector<Row>& rows, const std::vector<ScalingRow>& scaling) {
  std::printf("%-24s %12s %12s %9s %14s\n", "workload", "plain_us", "metered_us", "ratio",
              "fuel_per_call");
  for (const Row& row : rows) {
    std::printf("%-24s %12.2f %12.2f %9.3f %14ld\n", row.name.c_str(), row.plain_us, row.metered_us,
                row.ratio, row.fuel_per_call);
  }
  if (scaling.empty()) return;
  std::printf("\nknapsack_dp_n200, calls per CPU-second per thread\n");
  std::printf("%-8s %12s %12s %9s\n", "threads", "plain", "metered", "ratio");
  for (const ScalingRow& row : scaling) {
    std::printf("%-8d %12.0f %12.0f %9.3f\n", row.threads, row.plain, row.metered,
                row.metered / row.plain);
  }
}

void print_json(const std::vector<Row>& rows, const std::vector<ScalingRow>& scaling) {
  std::printf("{\"workloads\": [");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    std::printf(
        "%s\n  {\"name\": \"%s\", \"plain_us\": %.3f, \"metered_us\": %.3f, "
        "\"ratio\": %.4f, \"fuel_per_call\": %ld}",
        i ? "," : "", row.name.c_str(), row.plain_us, row.metered_us, row.ratio, row.fuel_per_call);
  }
  std::printf("],\n \"thread_scaling\": [");
  for (std::size_t i = 0; i < scaling.size(); ++i) {
    const ScalingRow& row = scaling[i];
    std::printf("%s\n  {\"threads\": %d, \"plain\": %.1f, \"metered\": %.1f, \"ratio\": %.4f}",
                i ? "," : "", row.threads, row.plain, row.metered, row.metered / row.plain);
  }
  std::printf("]}\n");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    if (options.calls > 0) {
      for (const Workload& w : workloads()) {
        if (w.name.find(options.only) == std::string::npos) continue;
        w.refuel();
        for (const bool metered : options.builds) time_calls(w, metered, options.calls);
      }
      return 0;
    }
    std::vector<Row> rows;
    for (const Workload& w : workloads()) {
      if (w.name.find(options.only) != std::string::npos) rows.push_back(measure(w, options));
    }
    const bool scale = std::string("knapsack_dp_n200").find(options.only) != std::string::npos;
    const std::vector<ScalingRow> scaling =
        scale ? thread_scaling(options) : std::vector<ScalingRow>{};
    options.json ? print_json(rows, scaling) : print_table(rows, scaling);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "metering_ratios: %s\n", error.what());
    return 2;
  }
}
