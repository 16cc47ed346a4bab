// Metering and accounting of the shipped module, loaded the way a host loads it.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "vemt/abi.hpp"
#include "vemt/error.hpp"
#include "vemt_host/allocator.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/elf_file.hpp"
#include "vemt_host/module.hpp"
#include "vemt_host/module_check.hpp"
#include "vemt_metering/runtime.hpp"

namespace {

using vemt_challenges::knapsack::Challenge;
using vemt_metering_test::exhaustion_report;
using vemt_metering_test::run_in_child;

constexpr std::int64_t kLargeBudget = std::int64_t{1} << 40;

vemt_host::Module load_module(const char* path = VEMT_MODULE_PATH) {
  vemt::Result<vemt_host::Module> result = vemt_host::Module::load(path);
  if (!result.ok()) throw std::runtime_error(std::string(result.error().message()));
  return std::move(result).value();
}

const vemt_host::Module& module() {
  static const vemt_host::Module loaded = load_module();
  return loaded;
}

vemt_host::CallOutcome call(std::int64_t budget, std::optional<std::string_view> text = "{}") {
  return vemt_host::run_call(module(), Challenge{},
                             {.budget = budget, .hyperparameter_text = text});
}

std::vector<vemt_host::DynamicSymbol> module_symbols() {
  vemt::Result<vemt_host::ElfFile> file = vemt_host::ElfFile::open(VEMT_MODULE_PATH);
  if (!file) throw std::runtime_error(std::string(file.error().message()));
  vemt::Result<std::vector<vemt_host::DynamicSymbol>> symbols = file.value().dynamic_symbols();
  if (!symbols) throw std::runtime_error(std::string(symbols.error().message()));
  return std::move(symbols).value();
}

TEST(ShippedModule, ImportsNothingThatBypassesMeteringOrAccounting) {
  std::size_t imports = 0;
  for (const vemt_host::DynamicSymbol& symbol : module_symbols()) {
    if (symbol.defined || symbol.local) continue;
    ++imports;
    EXPECT_EQ(vemt_host::import_hint(symbol), std::nullopt) << symbol.name << "@" << symbol.version;
  }
  EXPECT_GT(imports, 0u);
  // The allow-list itself must not let the usual bypasses through.
  for (const auto& [name, version] : std::initializer_list<std::pair<const char*, const char*>>{
           {"_Znwm", "GLIBCXX_3.4"},
           {"_ZdlPv", "GLIBCXX_3.4"},
           {"_ZSt20__throw_length_errorPKc", "GLIBCXX_3.4"},
           {"malloc", "GLIBC_2.2.5"},
           {"fopen", "GLIBC_2.2.5"},
           {"malloc", ""}}) {
    EXPECT_NE(vemt_host::import_hint({.name = name, .version = version}), std::nullopt) << name;
  }
}

TEST(ShippedModule, LoadingSpendsNoFuel) {
  const auto outcome = run_in_child([] {
    const vemt_host::Module fresh = load_module();
    const vemt_host::MemoryCounters memory = fresh.memory_counters();
    std::printf("%ld %lu %ld %ld %ld", fresh.fuel_remaining(), fresh.runtime_signature(),
                memory.current, memory.total, memory.peak);
  });
  EXPECT_EQ(outcome.output,
            "10000 " + std::to_string(vemt_metering::kInitialRuntimeSignature) + " 0 0 0");
}

// Calls entry_point once with the text "{}" on this thread, and hands back its error value.
VemtError* enter(const vemt_host::Module& called = module()) {
  VemtHyperparameterText text{static_cast<std::uint8_t*>(vemt_alloc(2, 1)), 2, 2};
  text.ptr[0] = '{';
  text.ptr[1] = '}';
  return called.entry_point(Challenge{}, {}, text);
}

void release(VemtError* error) {
  if (error != nullptr) error->ops->release(error);
}

// Fuel spent and signature change of a step, measured from a large budget.
struct Spend {
  std::int64_t fuel = 0;
  std::uint64_t signature = 0;
  bool operator==(const Spend&) const = default;
};

template <class Step>
Spend measure(Step&& step, const vemt_host::Module& measured = module()) {
  measured.set_fuel_remaining(kLargeBudget);
  const std::uint64_t before = measured.runtime_signature();
  step();
  return {kLargeBudget - measured.fuel_remaining(), measured.runtime_signature() ^ before};
}

// The road of one call: entry_point, then the host releasing the error value (module code too).
Spend call_spend(const vemt_host::Module& called = module()) {
  return measure([&called] { release(enter(called)); }, called);
}

const vemt_host::Module& per_return_module() {
  static const vemt_host::Module loaded = load_module(VEMT_PER_RETURN_MODULE_PATH);
  return loaded;
}

TEST(ShippedModule, TheSameCallSpendsTheSameInEveryProcess) {
  const Spend here = call_spend();
  EXPECT_GT(here.fuel, 0);
  EXPECT_NE(here.signature, 0u);
  EXPECT_EQ(call_spend(), here) << "a second call in the same process";
  const auto outcome = run_in_child([] {
    const Spend there = call_spend();
    std::printf("%ld %lu", there.fuel, there.signature);
  });
  EXPECT_EQ(outcome.output, std::to_string(here.fuel) + " " + std::to_string(here.signature));
}

// Budgets from 0 up to `full_cost`: every one while that means at most a few hundred child
// processes (as in optimised builds), evenly spaced beyond, and always the last two.
std::vector<std::int64_t> sweep_budgets(std::int64_t full_cost) {
  constexpr std::int64_t kMostChildren = 400;
  const std::int64_t step = full_cost / kMostChildren + 1;
  std::vector<std::int64_t> budgets;
  for (std::int64_t budget = 0; budget < full_cost - 1; budget += step) budgets.push_back(budget);
  for (std::int64_t budget : {full_cost - 1, full_cost}) {
    if (budget >= 0 && (budgets.empty() || budgets.back() < budget)) budgets.push_back(budget);
  }
  return budgets;
}

// A sweep of budgets up to one call's full cost: the call either returns with exactly the fuel
// left that it should, or the process reports and exits 87; the same budget always ends the
// same way, with the same signature.
TEST(ShippedModule, BudgetSweepEndsEveryCallTheSameWay) {
  VemtError* error = nullptr;
  const Spend entry = measure([&error] { error = enter(); });
  release(error);
  const std::int64_t full_cost = entry.fuel;
  const auto run = [](std::int64_t budget) {
    return run_in_child([budget] {
      const std::uint64_t before = module().runtime_signature();
      module().set_fuel_remaining(budget);
      enter();  // the child ends before it would release the error value
      std::printf("returned %ld %lu", module().fuel_remaining(),
                  module().runtime_signature() ^ before);
    });
  };
  const std::uint64_t start = module().runtime_signature();
  std::set<std::string> reports;
  const std::vector<std::int64_t> budgets = sweep_budgets(full_cost);
  for (std::size_t i = 0; i < budgets.size(); ++i) {
    const std::int64_t budget = budgets[i];
    const auto outcome = run(budget);
    if (budget == full_cost) {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.output, "returned 0 " + std::to_string(entry.signature));
      continue;
    }
    ASSERT_EQ(outcome.status, vemt::kFuelExhaustedExitStatus) << "budget " << budget;
    ASSERT_TRUE(outcome.output.starts_with("\nRuntime signature: ")) << outcome.output;
    if (budget == 0) EXPECT_EQ(outcome.output, exhaustion_report(start));
    reports.insert(outcome.output);
    if (i % 50 == 0) EXPECT_EQ(run(budget).output, outcome.output) << "budget " << budget;
  }
  EXPECT_GT(reports.size(), 1u) << "later budgets exhaust at later commits";
}

// The shipped module commits deferred: every budget of the sweep ends the call as the same code
// with a commit at every return ends it, with the same fuel left and signature, or the same
// report.
TEST(ShippedModule, EndsEveryCallOfABudgetSweepAsPerReturnCommitsDo) {
  const vemt_host::Module& per_return = per_return_module();
  // Measured in a child, so that both modules start every call from their initial signature.
  const auto measured = run_in_child([] {
    VemtError* error = nullptr;
    std::printf("%ld", measure([&error] { error = enter(); }).fuel);
    release(error);
  });
  const std::int64_t full_cost = std::stoll(measured.output);
  // How the call ended: the fuel left and the signature's change, or the report's change of
  // the signature the child started from (earlier calls of this process changed it).
  const auto run = [](const vemt_host::Module& called, std::int64_t budget) {
    const std::uint64_t start = called.runtime_signature();
    const auto outcome = run_in_child([&called, budget, start] {
      called.set_fuel_remaining(budget);
      enter(called);
      std::printf("returned %ld %lu", called.fuel_remaining(), called.runtime_signature() ^ start);
    });
    constexpr std::string_view kReport = "\nRuntime signature: ";
    if (!outcome.output.starts_with(kReport)) return std::pair{outcome.status, outcome.output};
    const std::uint64_t printed = std::stoull(outcome.output.substr(kReport.size()));
    return std::pair{outcome.status, "report " + std::to_string(printed ^ start)};
  };
  for (const std::int64_t budget : sweep_budgets(full_cost)) {
    ASSERT_EQ(run(module(), budget), run(per_return, budget)) << "budget " << budget;
  }
}

// Every byte the module asked the allocator for is in its counters, and nothing else: the
// counters move exactly as the allocator's ledger does, less the texts that the host
// allocated and the module released.
TEST(ShippedModule, CountersMatchTheAllocatorsLedgerByteForByte) {
  const std::vector<std::optional<std::string_view>> texts = {
      "{}", std::nullopt, "  {\"a\": [1, 2.5, \"three\", {\"b\": null}], \"long key text\": true} ",
      "{\"unterminated\": ", ""};
  const vemt_host::MemoryCounters before = module().memory_counters();
  vemt_host::reset_allocator_ledger();
  std::int64_t host_text_bytes = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& text : texts) {
      call(kLargeBudget, text);
      if (text) host_text_bytes += static_cast<std::int64_t>(text->size());
    }
  }
  const vemt_host::AllocatorLedger ledger = vemt_host::allocator_ledger();
  const vemt_host::MemoryCounters after = module().memory_counters();
  EXPECT_GT(ledger.allocations, 0);
  EXPECT_EQ(after.total - before.total,
            ledger.allocated_bytes + ledger.grown_bytes - host_text_bytes);
  EXPECT_EQ(after.current - before.current, ledger.allocated_bytes + ledger.grown_bytes -
                                                ledger.shrunk_bytes - ledger.released_bytes -
                                                host_text_bytes);
  EXPECT_EQ(after.current - before.current, -host_text_bytes)
      << "every call releases what it holds, and the text it took over";
}

// Several threads calling at once: the fuel charged is the sum of the calls, and the
// signature is the same whatever the interleaving (XOR of each call's change, once per call).
// Calls on 8 threads at once leave the fuel and signature of the calls made one by one. The
// first call runs while the process has one thread, the others once it has several; the
// threads start together and make enough calls that their commits overlap.
void expect_concurrent_calls_charge_the_sum_of_their_spends(const vemt_host::Module& called) {
  const Spend single = call_spend(called);
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 500;
  called.set_fuel_remaining(kLargeBudget);
  const std::uint64_t before = called.runtime_signature();
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Thread 0 makes one call fewer: with an odd number of calls, each call's signature
    // change shows in the result once.
    const int calls = kCallsPerThread - (t == 0 ? 1 : 0);
    threads.emplace_back([calls, &called, &start] {
      start.arrive_and_wait();
      for (int i = 0; i < calls; ++i) release(enter(called));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const int total_calls = kThreads * kCallsPerThread - 1;
  EXPECT_EQ(kLargeBudget - called.fuel_remaining(), total_calls * single.fuel);
  EXPECT_EQ(called.runtime_signature(), before ^ single.signature);
}

TEST(ShippedModule, ConcurrentCallsChargeTheSumOfTheirSpends) {
  expect_concurrent_calls_charge_the_sum_of_their_spends(module());
}

TEST(PerReturnCommits, ConcurrentCallsChargeTheSumOfTheirSpends) {
  expect_concurrent_calls_charge_the_sum_of_their_spends(per_return_module());
}

}  // namespace
