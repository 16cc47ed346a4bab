// One call through the run API: the error released, the solutions copied, the text handed over.
#include "vemt_host/call.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "../support/loaded_module.hpp"
#include "vemt_host/allocator.hpp"

namespace {

using vemt_challenges::knapsack::Challenge;
using vemt_challenges::knapsack::Solution;

constexpr std::int64_t kBudget = 1'000'000'000;

std::int64_t ledger_current(const vemt_host::AllocatorLedger& ledger) {
  return ledger.allocated_bytes + ledger.grown_bytes - ledger.shrunk_bytes - ledger.released_bytes;
}

class RetiredModuleCallTest : public testing::TestWithParam<std::optional<std::string>> {};

// The host hands over the text and receives the error; once the call is over the allocator
// holds nothing of it, and what the module counted is what the allocator saw besides the text.
TEST_P(RetiredModuleCallTest, AnswersRetiredAndLeavesNothingAllocated) {
  const vemt_host::Module module = vemt_test::load_module(VEMT_MODULE_PATH);
  const std::optional<std::string>& text = GetParam();
  const std::int64_t text_bytes = text ? static_cast<std::int64_t>(text->size()) : 0;
  const vemt_host::MemoryCounters before = module.memory_counters();
  vemt_host::reset_allocator_ledger();

  const vemt_host::CallOutcome outcome =
      vemt_host::run_call(module, Challenge{}, {.budget = kBudget, .hyperparameter_text = text});

  EXPECT_EQ(outcome.error_message, "This algorithm is no longer compatible.");
  EXPECT_EQ(outcome.budget, kBudget);
  EXPECT_EQ(outcome.fuel_used(), kBudget - outcome.fuel_remaining);
  EXPECT_TRUE(outcome.solutions.empty());

  const vemt_host::MemoryCounters after = module.memory_counters();
  const vemt_host::AllocatorLedger ledger = vemt_host::allocator_ledger();
  EXPECT_EQ(ledger_current(ledger), 0);
  EXPECT_EQ(ledger.released_bytes,
            ledger.allocated_bytes + ledger.grown_bytes - ledger.shrunk_bytes);
  EXPECT_EQ(after.current - before.current, -text_bytes);
  EXPECT_EQ(after.total - before.total, ledger.allocated_bytes + ledger.grown_bytes - text_bytes);
}

INSTANTIATE_TEST_SUITE_P(Texts, RetiredModuleCallTest,
                         testing::Values(std::nullopt, std::string("{}")));

TEST(CallTest, CopiesEverySolutionTheModuleSubmits) {
  const vemt_host::Module module = vemt_test::load_module(VEMT_SUBMITTING_MODULE_PATH);
  vemt_host::reset_allocator_ledger();
  const vemt_host::CallOutcome outcome = vemt_host::run_call(
      module, Challenge{}, {.budget = kBudget, .hyperparameter_text = "{\"a\": 1}"});
  EXPECT_TRUE(outcome.ok()) << *outcome.error_message;
  std::vector<Solution> received;
  for (const vemt_host::ScoredSolution& scored : outcome.solutions) {
    received.push_back(scored.solution);
  }
  EXPECT_EQ(received, (std::vector<Solution>{{.items = {0, 2}}, {.items = {1}}}));
  EXPECT_EQ(ledger_current(vemt_host::allocator_ledger()), 0);
}

// An empty text is present, so the module reads it (and refuses it), but it owns no memory:
// all the allocator saw is what the module itself counted.
TEST(CallTest, HandsOverAnEmptyTextWithoutAllocating) {
  const vemt_host::Module module = vemt_test::load_module(VEMT_MODULE_PATH);
  const vemt_host::MemoryCounters before = module.memory_counters();
  vemt_host::reset_allocator_ledger();
  testing::internal::CaptureStderr();
  const vemt_host::CallOutcome outcome =
      vemt_host::run_call(module, Challenge{}, {.budget = kBudget, .hyperparameter_text = ""});
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(outcome.error_message, "Panic occurred calling solve_challenge");
  const vemt_host::AllocatorLedger ledger = vemt_host::allocator_ledger();
  EXPECT_EQ(ledger_current(ledger), 0);
  EXPECT_EQ(ledger.allocated_bytes, module.memory_counters().total - before.total);
}

}  // namespace
