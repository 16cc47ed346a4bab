// What vemt_add_module guarantees, on modules built with it: fuel and signatures that do not
// depend on the build type, the build note, the standard library inside the module, no work at
// load time, and faults that end as the panic error (or end the process, in help).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "vemt/abi.hpp"
#include "vemt/error.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/elf_file.hpp"
#include "vemt_host/module.hpp"
#include "vemt_host/module_check.hpp"

namespace {

using vemt_challenges::knapsack::Challenge;
using vemt_challenges::knapsack::Solution;
using vemt_challenges::knapsack::Track;
using vemt_metering_test::run_in_child;

constexpr std::int64_t kBudget = std::int64_t{1} << 40;
constexpr const char* kPanic = "Panic occurred calling solve_challenge";
constexpr const char* kItemsModules[] = {VEMT_ITEMS_DEBUG_PATH, VEMT_ITEMS_RELEASE_PATH,
                                         VEMT_ITEMS_NONE_PATH};

vemt_host::Module load(const char* path) {
  vemt::Result<vemt_host::Module> result = vemt_host::Module::load(path);
  if (!result.ok()) throw std::runtime_error(std::string(result.error().message()));
  return std::move(result).value();
}

Challenge challenge(std::uint64_t num_items) {
  vemt_challenges::knapsack::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return Challenge::generate_instance(seed, Track{.num_items = num_items, .density = 25});
}

std::string fingerprint_value(const char* path, std::string_view key) {
  vemt::Result<vemt_host::ElfFile> file = vemt_host::ElfFile::open(path);
  if (!file.ok()) return "unreadable";
  auto build = vemt_host::read_build_fingerprint(file.value());
  if (!build.ok() || !build.value()) return "no note";
  for (const auto& [entry_key, value] : build.value()->entries) {
    if (entry_key == key) return value;
  }
  return "no " + std::string(key);
}

// The same source, compiled as a Debug, a Release and a build without a build type would, does
// the same work: the same fuel, signature, memory and solution, and the same pinned options in
// its build note.
TEST(BuildTypes, GiveTheSameFuelAndSignature) {
  const Challenge instance = challenge(300);
  std::vector<vemt_host::CallOutcome> outcomes;
  for (const char* path : kItemsModules) {
    SCOPED_TRACE(path);
    const vemt_host::Module module = load(path);
    outcomes.push_back(
        vemt_host::run_call(module, instance, {.budget = kBudget, .hyperparameter_text = "{}"}));
    ASSERT_TRUE(outcomes.back().ok()) << outcomes.back().reason();
    ASSERT_EQ(outcomes.back().solutions.size(), 1u);
    EXPECT_EQ(fingerprint_value(path, "flags"), "-O2 -DNDEBUG");
  }
  EXPECT_GT(outcomes[0].fuel_used(), 1000);
  EXPECT_GT(outcomes[0].solutions[0].solution.items.size(), 10u);
  for (std::size_t i = 1; i < outcomes.size(); ++i) {
    SCOPED_TRACE(kItemsModules[i]);
    EXPECT_EQ(outcomes[i].fuel_used(), outcomes[0].fuel_used());
    EXPECT_EQ(outcomes[i].runtime_signature, outcomes[0].runtime_signature);
    EXPECT_EQ(outcomes[i].memory.total, outcomes[0].memory.total);
    EXPECT_EQ(outcomes[i].solutions[0].solution.items, outcomes[0].solutions[0].solution.items);
  }
}

TEST(BuildNote, NamesCompilerPassFlagsAndSanitizers) {
  vemt::Result<vemt_host::ElfFile> file = vemt_host::ElfFile::open(VEMT_ITEMS_RELEASE_PATH);
  ASSERT_TRUE(file.ok());
  auto build = vemt_host::read_build_fingerprint(file.value());
  ASSERT_TRUE(build.ok() && build.value());
  std::vector<std::string> keys;
  for (const auto& entry : build.value()->entries) keys.push_back(entry.first);
  EXPECT_THAT(keys, testing::ElementsAre("compiler", "pass", "flags", "unit", "fuel_checks",
                                         "commit", "sanitizers", "stdlib"));
  EXPECT_EQ(fingerprint_value(VEMT_ITEMS_RELEASE_PATH, "fuel_checks"), "returns");
  EXPECT_EQ(fingerprint_value(VEMT_ITEMS_RELEASE_PATH, "commit"), "deferred");
  EXPECT_THAT(fingerprint_value(VEMT_ITEMS_RELEASE_PATH, "compiler"), testing::HasSubstr("14."));
}

// Maps, sets, hash containers, strings, sorts, the priority queue and the character
// conversions all run inside the module.
TEST(StandardLibrary, RunsInsideTheModule) {
  vemt::Result<vemt_host::ModuleReport> report = vemt_host::check_module(VEMT_ITEMS_RELEASE_PATH);
  ASSERT_TRUE(report.ok()) << report.error().message();
  for (const vemt_host::BypassingImport& import : report.value().bypassing_imports) {
    ADD_FAILURE() << import.demangled << ": " << import.hint;
  }
  EXPECT_TRUE(report.value().ok());
}

// Loading runs no module code: the globals are the ones the module was built with.
TEST(Loading, ConstantInitialisersSpendNoFuelAndCountNoMemory) {
  const auto outcome = run_in_child([] {
    const vemt_host::Module module = load(VEMT_CONSTANT_INITIALISER_PATH);
    const vemt_host::MemoryCounters memory = module.memory_counters();
    std::printf("%ld %ld %ld %ld", module.fuel_remaining(), memory.current, memory.total,
                memory.peak);
  });
  EXPECT_EQ(outcome.output, "10000 0 0 0");
  const vemt_host::Module module = load(VEMT_CONSTANT_INITIALISER_PATH);
  const vemt_host::CallOutcome call =
      vemt_host::run_call(module, challenge(1), {.budget = kBudget, .hyperparameter_text = {}});
  EXPECT_EQ(call.error_message, "301" + std::string(40, 'x'));
}

// A callback that refuses every solution, as a host does that cannot take it.
VemtError* refuse(void*, const Solution*) {
  return vemt::Error::fixed("solution refused").into_raw();
}
constexpr VemtSolutionCallbackOps kRefusingCallback{refuse};

VemtHyperparameterText owned_text(std::string_view text) {
  auto* buffer = static_cast<std::uint8_t*>(vemt_alloc(text.size(), 1));
  std::memcpy(buffer, text.data(), text.size());
  return {buffer, text.size(), text.size()};
}

// A fault in the solver (here a header-inline library throw) and one raised on the host's
// refusal both end the call with the panic error, after the fault's report.
TEST(Faults, InTheSolverAndOnARefusedSolutionBecomeThePanicError) {
  const vemt_host::Module module = load(VEMT_ITEMS_RELEASE_PATH);
  const Challenge instance = challenge(20);

  testing::internal::CaptureStderr();
  const vemt_host::CallOutcome solver = vemt_host::run_call(
      module, instance, {.budget = kBudget, .hyperparameter_text = R"({"fault": "solver"})"});
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("std::get: wrong index for variant"));
  EXPECT_EQ(solver.error_message, kPanic);

  module.set_fuel_remaining(kBudget);
  const std::int64_t before = module.memory_counters().current;
  const std::string_view text = R"({"fault": "callback"})";
  testing::internal::CaptureStderr();
  {
    const vemt::Error refused = vemt::Error::adopt(
        module.entry_point(instance, {nullptr, &kRefusingCallback}, owned_text(text)));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("solution refused"));
    EXPECT_EQ(refused.message(), kPanic);
  }
  EXPECT_EQ(module.memory_counters().current, before - static_cast<std::int64_t>(text.size()))
      << "the module released everything but the text it took over";
}

// A standard-library fault names the solver's line that raised it, not the library's, beside
// the library's message: in every build of the module.
TEST(Faults, FromTheLibraryNameTheSolversLine) {
  const Challenge instance = challenge(20);
  const struct {
    const char* fault;
    const char* message;
  } cases[] = {
      {"solver", "std::get: wrong index for variant"},
      {"at", "vector::_M_range_check: __n (which is 20) >= this->size() (which is 3)"},
  };
  for (const char* path : kItemsModules) {
    const vemt_host::Module module = load(path);
    for (const auto& [fault, message] : cases) {
      module.set_fuel_remaining(kBudget);
      testing::internal::CaptureStderr();
      const vemt_host::CallOutcome outcome = vemt_host::run_call(
          module, instance,
          {.budget = kBudget,
           .hyperparameter_text = std::string(R"({"fault": ")") + fault + R"("})"});
      const std::string report = testing::internal::GetCapturedStderr();
      EXPECT_EQ(outcome.error_message, kPanic) << path << ", " << fault;
      EXPECT_THAT(report, testing::ContainsRegex(
                              "fault at tests/module_guarantees/fixtures/library_items\\.cpp:"
                              "[0-9]+:[0-9]+:\n"))
          << path << ", " << fault;
      EXPECT_THAT(report, testing::HasSubstr(message)) << path << ", " << fault;
    }
  }
}

// `help` lets no fault out: one raised there ends the process.
TEST(Faults, InHelpEndTheProcess) {
  const auto outcome = run_in_child([] { load(VEMT_ITEMS_RELEASE_PATH).help(); });
  EXPECT_FALSE(outcome.exited);
  EXPECT_EQ(outcome.status, SIGABRT);
}

}  // namespace
