// What metering costs on the code solvers run: every workload built plain and metered from one
// source, each build linked at several code placements, timed in interleaved pairs in one run,
// with the fuel one metered call spends and the commits that reach the shared budget.
//
//   metering_ratios [--json] [--pairs N] [--sample-ms MS] [--thread-seconds S] [--only TEXT]
//                   [--placements N] [--calls N [--build plain|metered]] [--loop-checks]
//                   [--baseline DIR [--twin plain|metered]]
//
// A module's code placement (where its loops fall on cache lines and fetch windows) can move one
// build's time by tens of percent either way, so no ratio here comes from one build: each
// module is linked VEMT_PLACEMENTS times from its one object, behind paddings of different
// sizes. For every placement, pairs of plain and metered samples (repeated calls, at least
// --sample-ms of plain work each) are timed in alternating order, and that placement's ratio is
// the median of its pairs; the ratio printed is the median over placements, with the lowest and
// highest placement beside it. Rounds visit the placements in turn, so drifts of this shared
// machine's speed spread over all of them. The fuel of one metered call must be the same at
// every placement; the run fails if it is not. Commits per call are counted in a build whose
// every subtraction from the budget also counts itself (the time of that build is not taken).
//
// Thread scaling runs the call-heavy workloads on 1, 2, 4, 8 and 14 threads at once, all on one
// build and one placement at a time, in alternating phases of the two builds, and reports
// calls per CPU-second per thread for both builds. The machine's load average is printed before
// and after, since other work on it changes every figure.
//
// --only keeps the workloads whose names contain TEXT, for profiling one of them. --calls N
// times nothing: it makes N calls of each kept workload at the first placement in the plain
// build, then N in the metered one (or in the one --build names), for a tool that counts
// instructions (instruction_ratios.sh).
//
// --loop-checks measures what budget checks at loop back-edges cost beside the default checks
// at returns: the "plain" build is then the metered one, the "metered" build the same sources
// built with FUEL_CHECKS loops, at the same placements; fuel per call is the same in both.
//
// --baseline DIR compares another build of this tree with this one, for a change to the runtime
// or the pass: DIR holds that build's benchmark modules (its bench/metering directory, or a copy
// of its placements). The "plain" columns are then DIR's plain twins and the "metered" columns
// this build's, or the metered modules on both sides with --twin metered.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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
constexpr std::array kThreadCounts{1, 2, 4, 8, 14};

struct Options {
  bool json = false;
  int pairs = 5;
  double sample_ms = 2.0;
  double thread_seconds = 0.5;
  int placements = VEMT_PLACEMENTS;
  std::string only;
  int calls = 0;
  std::vector<bool> builds{false, true};  // plain, metered
  bool loop_checks = false;
  std::string baseline;
  bool metered_twin = false;
};

// The two builds compared: plain against metered, or, with --loop-checks, metered with
// return-only checks against metered with loop checks, or, with --baseline, one twin in
// another build's directory and in this one. Set before any module is loaded.
struct ComparedStems {
  const char* kernels[2];
  const char* entry[2];
};
ComparedStems compared_stems{{"bench_kernels_plain", "bench_kernels_metered"},
                             {"bench_dodiz_odez_plain", "bench_dodiz_odez_metered"}};
constexpr ComparedStems kLoopCheckStems{
    {"bench_kernels_metered", "bench_kernels_loop_checks"},
    {"bench_dodiz_odez_metered", "bench_dodiz_odez_loop_checks"}};
constexpr ComparedStems kPlainTwinStems{{"bench_kernels_plain", "bench_kernels_plain"},
                                        {"bench_dodiz_odez_plain", "bench_dodiz_odez_plain"}};
constexpr ComparedStems kMeteredTwinStems{{"bench_kernels_metered", "bench_kernels_metered"},
                                          {"bench_dodiz_odez_metered", "bench_dodiz_odez_metered"}};
std::string compared_dirs[2] = {VEMT_BENCH_DIR, VEMT_BENCH_DIR};

void compare_with_baseline(const Options& options) {
  compared_stems = options.metered_twin ? kMeteredTwinStems : kPlainTwinStems;
  compared_dirs[0] = options.baseline;
}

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
    } else if (arg == "--placements" && has_value) {
      options.placements = std::clamp(std::atoi(argv[++i]), 1, VEMT_PLACEMENTS);
    } else if (arg == "--only" && has_value) {
      options.only = argv[++i];
    } else if (arg == "--calls" && has_value) {
      options.calls = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--build" && has_value &&
               (argv[i + 1] == std::string("plain") || argv[i + 1] == std::string("metered"))) {
      options.builds = {argv[++i] == std::string("metered")};
    } else if (arg == "--loop-checks") {
      options.loop_checks = true;
    } else if (arg == "--baseline" && has_value) {
      options.baseline = argv[++i];
    } else if (arg == "--twin" && has_value &&
               (argv[i + 1] == std::string("plain") || argv[i + 1] == std::string("metered"))) {
      options.metered_twin = argv[++i] == std::string("metered");
    } else {
      throw std::invalid_argument(
          "usage: metering_ratios [--json] [--pairs N] [--sample-ms MS] [--thread-seconds S] "
          "[--only TEXT] [--placements N] [--calls N [--build plain|metered]] [--loop-checks] "
          "[--baseline DIR [--twin plain|metered]]");
    }
  }
  return options;
}

std::string placement_path(const std::string& dir, const char* stem, int placement) {
  return dir + "/lib" + stem + "_at" + std::to_string(placement) + ".so";
}

// One kernel module (plain, metered or counting), loaded the way a host loads a module.
class KernelModule {
 public:
  explicit KernelModule(const std::string& path)
      : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    fuel_ = symbol<std::int64_t>("__fuel_remaining");
    commits_ = static_cast<std::uint64_t*>(dlsym(handle_, "__vemt_commits"));
    read_json = symbol<std::size_t(const char*, std::size_t)>("kernel_read_json");
    tight_loop = symbol<std::uint64_t(std::uint64_t)>("kernel_tight_loop");
    knapsack_dp = symbol<std::uint64_t(const Challenge*)>("kernel_knapsack_dp");
    sort_greedy = symbol<std::uint64_t(const Challenge*)>("kernel_sort_greedy");
    hash_walk = symbol<std::uint64_t(std::uint64_t, std::uint64_t)>("kernel_hash_walk");
    generate = symbol<std::uint32_t(const Seed*, std::uint64_t, std::uint32_t)>("kernel_generate");
    branch_and_bound =
        symbol<std::uint64_t(const Challenge*, std::uint64_t)>("kernel_branch_and_bound");
    local_search = symbol<std::uint64_t(const Challenge*, std::uint64_t)>("kernel_local_search");
    // Newer than some builds that --baseline compares with: a kernel either build lacks is left
    // out of the run.
    virtual_calls =
        optional_symbol<std::uint64_t(const Challenge*, std::uint64_t)>("kernel_virtual_calls");
    function_calls =
        optional_symbol<std::uint64_t(const Challenge*, std::uint64_t)>("kernel_function_calls");
    move_operators =
        optional_symbol<std::uint64_t(const Challenge*, std::uint64_t)>("kernel_move_operators");
    scored_moves =
        optional_symbol<std::uint64_t(const Challenge*, std::uint64_t)>("kernel_scored_moves");
    string_keys =
        optional_symbol<std::uint64_t(std::uint64_t, std::uint64_t)>("kernel_string_keys");
    knapsack_dp_decisions = symbol<std::uint64_t(const Challenge*)>("kernel_knapsack_dp_decisions");
    string_building = symbol<std::uint64_t(std::uint64_t)>("kernel_string_building");
    map_set = symbol<std::uint64_t(std::uint64_t, std::uint64_t)>("kernel_map_set");
    allocations = symbol<std::uint64_t(std::uint64_t, std::uint64_t)>("kernel_allocations");
    refuel();  // a plain build keeps the budget unspent; a metered one would stop at 10000
  }
  KernelModule(const KernelModule&) = delete;
  KernelModule& operator=(const KernelModule&) = delete;
  ~KernelModule() { dlclose(handle_); }

  std::int64_t fuel() const { return std::atomic_ref(*fuel_).load(std::memory_order_relaxed); }
  void refuel() const { std::atomic_ref(*fuel_).store(kUnlimited, std::memory_order_relaxed); }
  // Subtractions from the budget so far; only the counting build has the counter.
  std::uint64_t commits() const {
    return commits_ ? std::atomic_ref(*commits_).load(std::memory_order_relaxed) : 0;
  }

  std::size_t (*read_json)(const char*, std::size_t) = nullptr;
  std::uint64_t (*tight_loop)(std::uint64_t) = nullptr;
  std::uint64_t (*knapsack_dp)(const Challenge*) = nullptr;
  std::uint64_t (*sort_greedy)(const Challenge*) = nullptr;
  std::uint64_t (*hash_walk)(std::uint64_t, std::uint64_t) = nullptr;
  std::uint32_t (*generate)(const Seed*, std::uint64_t, std::uint32_t) = nullptr;
  std::uint64_t (*branch_and_bound)(const Challenge*, std::uint64_t) = nullptr;
  std::uint64_t (*local_search)(const Challenge*, std::uint64_t) = nullptr;
  std::uint64_t (*virtual_calls)(const Challenge*, std::uint64_t) = nullptr;
  std::uint64_t (*function_calls)(const Challenge*, std::uint64_t) = nullptr;
  std::uint64_t (*move_operators)(const Challenge*, std::uint64_t) = nullptr;
  std::uint64_t (*scored_moves)(const Challenge*, std::uint64_t) = nullptr;
  std::uint64_t (*knapsack_dp_decisions)(const Challenge*) = nullptr;
  std::uint64_t (*string_building)(std::uint64_t) = nullptr;
  std::uint64_t (*map_set)(std::uint64_t, std::uint64_t) = nullptr;
  std::uint64_t (*string_keys)(std::uint64_t, std::uint64_t) = nullptr;
  std::uint64_t (*allocations)(std::uint64_t, std::uint64_t) = nullptr;

 private:
  template <class T>
  T* symbol(const char* name) const {
    void* address = dlsym(handle_, name);
    if (address == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<T*>(address);
  }
  template <class T>
  T* optional_symbol(const char* name) const {
    return reinterpret_cast<T*>(dlsym(handle_, name));
  }

  void* handle_;
  std::int64_t* fuel_ = nullptr;
  std::uint64_t* commits_ = nullptr;
};

// Every placement of a build, loaded on first use and kept for the run.
template <class Loaded>
class Placements {
 public:
  Placements(std::string dir, const char* stem)
      : dir_(std::move(dir)), stem_(stem), loaded_(VEMT_PLACEMENTS) {}
  const Loaded& at(int placement) {
    std::unique_ptr<Loaded>& slot = loaded_[static_cast<std::size_t>(placement)];
    if (!slot) slot = load(placement_path(dir_, stem_, placement));
    return *slot;
  }

 private:
  static std::unique_ptr<Loaded> load(const std::string& path);
  std::string dir_;
  const char* stem_;
  std::vector<std::unique_ptr<Loaded>> loaded_;
};

template <>
std::unique_ptr<KernelModule> Placements<KernelModule>::load(const std::string& path) {
  return std::make_unique<KernelModule>(path);
}

template <>
std::unique_ptr<vemt_host::Module> Placements<vemt_host::Module>::load(const std::string& path) {
  vemt::Result<vemt_host::Module> loaded = vemt_host::Module::load(path);
  if (!loaded.ok()) throw std::runtime_error(std::string(loaded.error().message()));
  loaded.value().set_fuel_remaining(kUnlimited);  // as for the kernels
  return std::make_unique<vemt_host::Module>(std::move(loaded).value());
}

// Loading is done before any thread runs, so these need no lock.
const KernelModule& kernels(bool metered, int placement) {
  static Placements<KernelModule> plain(compared_dirs[0], compared_stems.kernels[0]),
      instrumented(compared_dirs[1], compared_stems.kernels[1]);
  return (metered ? instrumented : plain).at(placement);
}

const KernelModule& counting_kernels() {
  static const KernelModule counting(VEMT_COUNTING_KERNELS);
  return counting;
}

const vemt_host::Module& entry_module(bool metered, int placement) {
  static Placements<vemt_host::Module> plain(compared_dirs[0], compared_stems.entry[0]),
      instrumented(compared_dirs[1], compared_stems.entry[1]);
  return (metered ? instrumented : plain).at(placement);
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

const Challenge& challenge_1000() {
  static const Challenge challenge = Challenge::generate_instance(kernel_seed(), {1000, 25});
  return challenge;
}

// A workload: one call in either build at a placement, the fuel left in the metered build's
// budget, and (for kernels) one call in the counting build.
struct Workload {
  std::string name;
  std::function<void(bool metered, int placement)> call;
  std::function<std::int64_t(int placement)> metered_fuel;
  std::function<void(int placement)> refuel;
  std::function<void()> counted_call;  // empty where no counting build exists
  bool threaded = false;               // also run on several threads at once
};

volatile std::uint64_t sink;

void call_entry_point(bool metered, int placement) {
  const vemt_host::Module& m = entry_module(metered, placement);
  VemtHyperparameterText text{static_cast<std::uint8_t*>(vemt_alloc(2, 1)), 2, 2};
  std::memcpy(text.ptr, "{}", 2);
  static const Challenge empty;
  if (VemtError* error = m.entry_point(empty, {}, text)) error->ops->release(error);
}

std::vector<Workload> workloads() {
  std::vector<Workload> list;
  const auto kernel = [&](std::string name, std::function<std::uint64_t(const KernelModule&)> run,
                          bool threaded = false) {
    list.push_back({std::move(name),
                    [run](bool metered, int placement) { sink = run(kernels(metered, placement)); },
                    [](int placement) { return kernels(true, placement).fuel(); },
                    [](int placement) { kernels(true, placement).refuel(); },
                    [run] { sink = run(counting_kernels()); }, threaded});
  };
  // A kernel newer than a build that --baseline compares with: threaded, and left out of the
  // run when either build lacks it.
  const auto newer_kernel = [&]<class Entry>(
                                std::string name, Entry KernelModule::*entry,
                                std::function<std::uint64_t(const KernelModule&)> run) {
    if (kernels(false, 0).*entry == nullptr || kernels(true, 0).*entry == nullptr) {
      std::fprintf(stderr, "%s left out: a compared build lacks it\n", name.c_str());
      return;
    }
    kernel(std::move(name), std::move(run), true);
  };
  static const std::vector<std::pair<std::string, std::string>> texts = vemt_bench::json_texts();
  for (const auto& [name, text] : texts) {
    kernel("json_" + name,
           [&text = text](const KernelModule& k) { return k.read_json(text.data(), text.size()); });
  }
  list.push_back(
      {"entry_point_{}",
       call_entry_point,
       [](int placement) { return entry_module(true, placement).fuel_remaining(); },
       [](int placement) { entry_module(true, placement).set_fuel_remaining(kUnlimited); },
       {},
       true});
  kernel(
      "knapsack_dp_n200", [](const KernelModule& k) { return k.knapsack_dp(&challenge_200()); },
      true);
  kernel("sort_greedy_n200", [](const KernelModule& k) { return k.sort_greedy(&challenge_200()); });
  kernel("hash_walk_4096", [](const KernelModule& k) { return k.hash_walk(12345, 4096); });
  kernel("generate_n1000_d25", [](const KernelModule& k) {
    static const Seed seed = kernel_seed();
    return k.generate(&seed, 1000, 25);
  });
  kernel("tight_loop_1M", [](const KernelModule& k) { return k.tight_loop(1 << 20); });
  kernel(
      "branch_and_bound_n1000_100k",
      [](const KernelModule& k) { return k.branch_and_bound(&challenge_1000(), 100000); }, true);
  kernel(
      "local_search_n1000_100k",
      [](const KernelModule& k) { return k.local_search(&challenge_1000(), 100000); }, true);
  newer_kernel("virtual_calls_n1000_100k", &KernelModule::virtual_calls,
               [](const KernelModule& k) { return k.virtual_calls(&challenge_1000(), 100000); });
  newer_kernel("function_calls_n1000_100k", &KernelModule::function_calls,
               [](const KernelModule& k) { return k.function_calls(&challenge_1000(), 100000); });
  newer_kernel("move_operators_n1000_100k", &KernelModule::move_operators,
               [](const KernelModule& k) { return k.move_operators(&challenge_1000(), 100000); });
  newer_kernel("scored_moves_n1000_100k", &KernelModule::scored_moves,
               [](const KernelModule& k) { return k.scored_moves(&challenge_1000(), 100000); });
  kernel(
      "dp_decisions_n200",
      [](const KernelModule& k) { return k.knapsack_dp_decisions(&challenge_200()); }, true);
  kernel(
      "string_building_1000", [](const KernelModule& k) { return k.string_building(1000); }, true);
  kernel(
      "map_set_10k", [](const KernelModule& k) { return k.map_set(10000, 1024); }, true);
  newer_kernel("string_keys_10k", &KernelModule::string_keys,
               [](const KernelModule& k) { return k.string_keys(10000, 1024); });
  kernel(
      "allocations_10k", [](const KernelModule& k) { return k.allocations(10000, 64); }, true);
  return list;
}

double seconds_of(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double time_calls(const Workload& w, bool metered, int placement, int calls) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < calls; ++i) w.call(metered, placement);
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
  double ratio = 0;  // median over placements of each placement's median pair ratio
  double lowest = 0;
  double highest = 0;
  std::int64_t fuel_per_call = 0;
  std::optional<double> commits_per_call;
};

// The fuel of one metered call at `placement`.
std::int64_t fuel_of_one_call(const Workload& w, int placement) {
  w.refuel(placement);
  const std::int64_t before = w.metered_fuel(placement);
  w.call(true, placement);
  return before - w.metered_fuel(placement);
}

std::optional<double> commits_of_one_call(const Workload& w) {
  if (!w.counted_call) return std::nullopt;
  counting_kernels().refuel();
  const std::uint64_t before = counting_kernels().commits();
  w.counted_call();
  return static_cast<double>(counting_kernels().commits() - before);
}

Row measure(const Workload& w, const Options& options) {
  Row row;
  row.name = w.name;
  row.fuel_per_call = fuel_of_one_call(w, 0);
  for (int placement = 1; placement < options.placements; ++placement) {
    const std::int64_t fuel = fuel_of_one_call(w, placement);
    if (fuel != row.fuel_per_call) {
      throw std::runtime_error(w.name + ": one call spends " + std::to_string(fuel) +
                               " fuel at placement " + std::to_string(placement) + " and " +
                               std::to_string(row.fuel_per_call) + " at placement 0");
    }
  }
  row.commits_per_call = commits_of_one_call(w);

  int calls = 1;
  while (time_calls(w, false, 0, calls) * 1e3 < options.sample_ms && calls < (1 << 24)) calls *= 2;
  const auto count = static_cast<std::size_t>(options.placements);
  std::vector<std::vector<double>> ratios(count);
  std::vector<double> plain, metered;
  for (int placement = 0; placement < options.placements; ++placement) {
    time_calls(w, true, placement, calls);  // warm every build
    time_calls(w, false, placement, calls);
  }
  for (int round = 0; round < options.pairs; ++round) {
    for (int step = 0; step < options.placements; ++step) {
      const int placement = (step + round) % options.placements;
      w.refuel(placement);
      const bool plain_first = (round + step) % 2 == 0;
      const double first = time_calls(w, !plain_first, placement, calls);
      const double second = time_calls(w, plain_first, placement, calls);
      const double p = plain_first ? first : second;
      const double m = plain_first ? second : first;
      ratios[static_cast<std::size_t>(placement)].push_back(m / p);
      plain.push_back(p / calls);
      metered.push_back(m / calls);
    }
  }
  std::vector<double> per_placement;
  for (const std::vector<double>& pairs : ratios) per_placement.push_back(median(pairs));
  row.plain_us = median(plain) * 1e6;
  row.metered_us = median(metered) * 1e6;
  row.ratio = median(per_placement);
  row.lowest = *std::min_element(per_placement.begin(), per_placement.end());
  row.highest = *std::max_element(per_placement.begin(), per_placement.end());
  return row;
}

struct ScalingRow {
  std::string name;
  int threads = 0;
  double plain = 0;
  double metered = 0;
};

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Calls per CPU-second per thread of `w`, `threads` threads at once. The run is a row of
// phases, two per placement, one for each build (plain first at even placements, metered first
// at odd ones): in a phase every thread calls the one build at the one placement, so that the
// build's shared lines (budget and signature, memory counters) see all the threads, as the
// threads of one module do. Mixing the builds in one phase would let the slower build's lines
// see more of the threads at any moment, and so queue longer, which inflates its ratio on code
// that waits for a shared line. Each call is timed on its thread's own CPU clock; a thread that
// ends its phase waits, off the clock, until all have, and the next phase starts for all at
// once and lasts an equal share of the run.
ScalingRow calls_per_cpu_second(const Workload& w, int threads, const Options& options) {
  for (int placement = 0; placement < options.placements; ++placement) w.refuel(placement);
  const int phases = 2 * options.placements;
  const auto slice = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.thread_seconds / phases));
  Clock::time_point deadline;
  std::barrier start_phase(threads, [&]() noexcept { deadline = Clock::now() + slice; });
  std::vector<std::array<double, 2>> cpu(static_cast<std::size_t>(threads));
  std::vector<std::array<std::uint64_t, 2>> calls(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const auto slot = static_cast<std::size_t>(t);
      for (int phase = 0; phase < phases; ++phase) {
        const int placement = phase / 2;
        const int metered = (phase + placement) % 2;
        start_phase.arrive_and_wait();
        // Every thread makes at least one call in every phase, however short the run.
        do {
          const double start = thread_cpu_seconds();
          w.call(metered != 0, placement);
          cpu[slot][static_cast<std::size_t>(metered)] += thread_cpu_seconds() - start;
          ++calls[slot][static_cast<std::size_t>(metered)];
        } while (Clock::now() < deadline);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  ScalingRow row{w.name, threads, 0, 0};
  for (std::size_t t = 0; t < cpu.size(); ++t) {
    row.plain += static_cast<double>(calls[t][0]) / cpu[t][0] / threads;
    row.metered += static_cast<double>(calls[t][1]) / cpu[t][1] / threads;
  }
  return row;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Report {
  std::string load_before;
  std::string load_after;
  int placements = 0;
  std::vector<Row> rows;
  std::vector<ScalingRow> scaling;
};

void print_table(const Report& report) {
  std::printf("load average before: %s, after: %s (%u CPUs); %d placements\n",
              report.load_before.c_str(), report.load_after.c_str(),
              std::thread::hardware_concurrency(), report.placements);
  std::printf("%-28s %11s %11s %7s %7s %7s %14s %12s\n", "workload", "plain_us", "metered_us",
              "ratio", "lowest", "highest", "fuel_per_call", "commits");
  for (const Row& row : report.rows) {
    std::printf("%-28s %11.2f %11.2f %7.3f %7.3f %7.3f %14ld ", row.name.c_str(), row.plain_us,
                row.metered_us, row.ratio, row.lowest, row.highest, row.fuel_per_call);
    if (row.commits_per_call) {
      std::printf("%12.0f\n", *row.commits_per_call);
    } else {
      std::printf("%12s\n", "-");
    }
  }
  if (report.scaling.empty()) return;
  std::printf("\ncalls per CPU-second per thread\n");
  std::printf("%-28s %8s %12s %12s %9s\n", "workload", "threads", "plain", "metered", "ratio");
  for (const ScalingRow& row : report.scaling) {
    std::printf("%-28s %8d %12.0f %12.0f %9.3f\n", row.name.c_str(), row.threads, row.plain,
                row.metered, row.plain / row.metered);
  }
}

void print_json(const Report& report) {
  std::printf("{\"load_before\": \"%s\", \"load_after\": \"%s\", \"placements\": %d,\n",
              report.load_before.c_str(), report.load_after.c_str(), report.placements);
  std::printf(" \"workloads\": [");
  for (std::size_t i = 0; i < report.rows.size(); ++i) {
    const Row& row = report.rows[i];
    std::printf(
        "%s\n  {\"name\": \"%s\", \"plain_us\": %.3f, \"metered_us\": %.3f, \"ratio\": %.4f, "
        "\"lowest\": %.4f, \"highest\": %.4f, \"fuel_per_call\": %ld, \"commits_per_call\": ",
        i ? "," : "", row.name.c_str(), row.plain_us, row.metered_us, row.ratio, row.lowest,
        row.highest, row.fuel_per_call);
    if (row.commits_per_call) {
      std::printf("%.0f}", *row.commits_per_call);
    } else {
      std::printf("null}");
    }
  }
  std::printf("],\n \"thread_scaling\": [");
  for (std::size_t i = 0; i < report.scaling.size(); ++i) {
    const ScalingRow& row = report.scaling[i];
    std::printf(
        "%s\n  {\"name\": \"%s\", \"threads\": %d, \"plain\": %.1f, \"metered\": %.1f, "
        "\"ratio\": %.4f}",
        i ? "," : "", row.name.c_str(), row.threads, row.plain, row.metered,
        row.plain / row.metered);
  }
  std::printf("]}\n");
}

// Every placement of every build is loaded at once, and each module's thread-local words are
// initial-exec, which takes more of the static thread-local block than the C library sets aside
// for libraries loaded later. The benchmark runs itself again with a larger reserve (a failed
// exec leaves it running as it is; loading then says what is missing).
void reserve_static_tls(char** argv) {
  constexpr const char* kReserve = "glibc.rtld.optional_static_tls=65536";
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, kReserve) != nullptr) return;
  const std::string value = tunables != nullptr ? std::string(tunables) + ":" + kReserve : kReserve;
  setenv("GLIBC_TUNABLES", value.c_str(), 1);
  execv("/proc/self/exe", argv);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    if (options.loop_checks) compared_stems = kLoopCheckStems;
    if (!options.baseline.empty()) compare_with_baseline(options);
    if (options.calls == 0) reserve_static_tls(argv);
    if (options.calls > 0) {
      for (const Workload& w : workloads()) {
        if (w.name.find(options.only) == std::string::npos) continue;
        w.refuel(0);
        for (const bool metered : options.builds) time_calls(w, metered, 0, options.calls);
      }
      return 0;
    }
    Report report{load_average(), {}, options.placements, {}, {}};
    std::vector<Workload> kept;
    for (Workload& w : workloads()) {
      if (w.name.find(options.only) != std::string::npos) kept.push_back(std::move(w));
    }
    for (const Workload& w : kept) report.rows.push_back(measure(w, options));
    for (const Workload& w : kept) {
      if (!w.threaded) continue;
      for (const int threads : kThreadCounts) {
        report.scaling.push_back(calls_per_cpu_second(w, threads, options));
      }
    }
    report.load_after = load_average();
    options.json ? print_json(report) : print_table(report);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "metering_ratios: %s\n", error.what());
    return 2;
  }
}
