// One call of the shipped module: in this process, in a child of the module's zygote (with and
// without the call's filter), and in a fresh `vemt run` process, on a 100-item instance; and
// the isolated call at 100, 1,000 and 10,000 items, where the challenge is shared with the
// children once and each call maps it (BM_IsolatedCallAtSize), or shared again for every call
// (BM_IsolatedCallSharingEachTime). The isolated call's price over the in-process one is the
// request to the zygote, its fork, the pipes and the child's limits; the goal is a price at
// 10,000 items within 1.5 times the price at 100.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/isolated_call.hpp"

extern char** environ;

namespace {

using vemt_challenges::knapsack::Challenge;

constexpr std::int64_t kBudget = 1'000'000'000;
constexpr const char* kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kTrack = "num_items=100,density=25";

Challenge instance_of(std::uint64_t items) {
  vemt_challenges::knapsack::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return Challenge::generate_instance(seed, {.num_items = items, .density = 25});
}

const Challenge& challenge() {
  static const Challenge instance = instance_of(100);
  return instance;
}

template <class T>
T or_exit(vemt::Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(result.error().message().size()),
                 result.error().message().data());
    std::exit(1);
  }
  return std::move(result).value();
}

void BM_InProcessCall(benchmark::State& state) {
  // A load of its own (a copy of the file), so the zygote below keeps a module never called.
  const std::filesystem::path copy =
      std::filesystem::temp_directory_path() / ("vemt_bench_" + std::to_string(getpid()) + ".so");
  std::filesystem::copy_file(VEMT_MODULE_PATH, copy,
                             std::filesystem::copy_options::overwrite_existing);
  const vemt_host::Module module = or_exit(vemt_host::Module::load(copy.string()));
  std::filesystem::remove(copy);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vemt_host::run_call(module, challenge(), {.budget = kBudget, .hyperparameter_text = "{}"}));
  }
}
BENCHMARK(BM_InProcessCall);

void BM_IsolatedCall(benchmark::State& state) {
  static const vemt_host::Zygote zygote = or_exit(vemt_host::Zygote::load(VEMT_MODULE_PATH));
  const vemt_host::IsolationOptions options{.sandbox = state.range(0) != 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(or_exit(vemt_host::run_isolated_call(
        zygote, challenge(), {.budget = kBudget, .hyperparameter_text = "{}"}, options)));
  }
}
BENCHMARK(BM_IsolatedCall)->ArgName("sandbox")->Arg(1)->Arg(0)->UseRealTime();

const vemt_host::Zygote& zygote() {
  static const vemt_host::Zygote loaded = or_exit(vemt_host::Zygote::load(VEMT_MODULE_PATH));
  return loaded;
}

void BM_IsolatedCallAtSize(benchmark::State& state) {
  // Loaded before the instance exists, or the zygote and every child would carry its pages.
  zygote();
  const Challenge instance = instance_of(static_cast<std::uint64_t>(state.range(0)));
  const vemt_host::SharedChallenge shared = or_exit(vemt_host::SharedChallenge::share(instance));
  for (auto _ : state) {
    vemt_host::RunningCall call =
        or_exit(zygote().start(shared, {.budget = kBudget, .hyperparameter_text = "{}"}, {}));
    benchmark::DoNotOptimize(call.finish());
  }
}
BENCHMARK(BM_IsolatedCallAtSize)->ArgName("items")->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();

void BM_IsolatedCallSharingEachTime(benchmark::State& state) {
  zygote();
  const Challenge instance = instance_of(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(or_exit(vemt_host::run_isolated_call(
        zygote(), instance, {.budget = kBudget, .hyperparameter_text = "{}"}, {})));
  }
}
BENCHMARK(BM_IsolatedCallSharingEachTime)
    ->ArgName("items")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime();

// The floor of any call in a child: a fork of this process whose child ends at once.
void BM_ForkAndWait(benchmark::State& state) {
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_ForkAndWait)->UseRealTime();

void BM_FreshVemtProcess(benchmark::State& state) {
  const std::vector<std::string> args = {
      VEMT_COMMAND_PATH, "run",  VEMT_MODULE_PATH,    "--seed", kSeedHex,
      "--track",         kTrack, "--hyperparameters", "{}"};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start vemt");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_FreshVemtProcess)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
