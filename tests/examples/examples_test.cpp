// The example solvers, loaded the way a host loads them, behind a callback that keeps what it
// receives and can refuse from some solution on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../support/loaded_module.hpp"
#include "vemt/abi.hpp"
#include "vemt/error.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/module.hpp"

namespace {

using vemt_challenges::knapsack::Challenge;
using vemt_challenges::knapsack::Solution;

constexpr std::int64_t kBudget = 100'000'000'000;
constexpr const char* kRefused = "the test host refuses this solution";
constexpr const char* kPanic = "Panic occurred calling solve_challenge";

const vemt_host::Module& greedy() {
  static const vemt_host::Module module = vemt_test::load_module(VEMT_GREEDY_PATH);
  return module;
}

const vemt_host::Module& local_search() {
  static const vemt_host::Module module = vemt_test::load_module(VEMT_LOCAL_SEARCH_PATH);
  return module;
}

// Keeps a copy of every solution and refuses, with an error value of its own, every solution
// from the `refuse_from`-th on.
struct Collector {
  std::size_t refuse_from = std::numeric_limits<std::size_t>::max();
  std::vector<Solution> solutions;
};

VemtError* collect(void* data, const Solution* solution) {
  auto* collector = static_cast<Collector*>(data);
  if (collector->solutions.size() >= collector->refuse_from) {
    return vemt::Error::fixed(kRefused).into_raw();
  }
  collector->solutions.push_back(*solution);
  return nullptr;
}

constexpr VemtSolutionCallbackOps kCollectOps{collect};

struct Answer {
  std::optional<std::string> error;
  std::vector<Solution> solutions;
};

// One call; a text (never empty here) is handed over in a buffer of the shared allocator, as
// hosts do.
Answer call(const vemt_host::Module& module, const Challenge& challenge,
            std::optional<std::string_view> text = std::nullopt,
            std::size_t refuse_from = std::numeric_limits<std::size_t>::max()) {
  VemtHyperparameterText owned{nullptr, 0, 0};
  if (text) {
    owned.ptr = static_cast<std::uint8_t*>(vemt_alloc(text->size(), 1));
    std::memcpy(owned.ptr, text->data(), text->size());
    owned.len = owned.capacity = text->size();
  }
  Collector collector{.refuse_from = refuse_from};
  module.set_fuel_remaining(kBudget);
  VemtError* raw = module.entry_point(challenge, {&collector, &kCollectOps}, owned);
  Answer answer{std::nullopt, std::move(collector.solutions)};
  if (raw != nullptr) answer.error = std::string(vemt::Error::adopt(raw).message());
  return answer;
}

Challenge generated(std::uint64_t num_items, std::uint32_t density) {
  vemt_challenges::knapsack::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return Challenge::generate_instance(seed, {.num_items = num_items, .density = density});
}

std::uint32_t value_of(const Challenge& challenge, const Solution& solution) {
  const vemt::Result<std::uint32_t> value = challenge.evaluate_total_value(solution);
  EXPECT_TRUE(value.ok()) << value.error().message();
  return value.ok() ? value.value() : 0;
}

// What `item` would add to `solution`: its value and its pair value with every selected item.
std::int64_t gain(const Challenge& challenge, const Solution& solution, std::uint64_t item) {
  std::int64_t total = challenge.values[item];
  for (const std::uint64_t chosen : solution.items) {
    total += challenge.interaction_values[item][chosen];
  }
  return total;
}

class GreedyTest : public testing::TestWithParam<std::pair<std::uint64_t, std::uint32_t>> {};

// The greedy hands over one admissible solution, after which no item that still fits would add
// value.
TEST_P(GreedyTest, StopsOnlyWhenNothingThatFitsAddsValue) {
  const Challenge challenge = generated(GetParam().first, GetParam().second);
  const Answer answer = call(greedy(), challenge);
  ASSERT_EQ(answer.error, std::nullopt);
  ASSERT_EQ(answer.solutions.size(), 1u);
  const Solution& solution = answer.solutions.front();
  value_of(challenge, solution);

  std::uint32_t weight = 0;
  std::vector<bool> chosen(challenge.num_items, false);
  for (const std::uint64_t item : solution.items) {
    weight += challenge.weights[item];
    chosen[item] = true;
  }
  for (std::uint64_t item = 0; item < challenge.num_items; ++item) {
    if (chosen[item] || weight + challenge.weights[item] > challenge.max_weight) continue;
    EXPECT_LE(gain(challenge, solution, item), 0) << "item " << item << " still fits";
  }
}

INSTANTIATE_TEST_SUITE_P(Tracks, GreedyTest,
                         testing::Values(std::pair{0, 25}, std::pair{1, 100}, std::pair{30, 0},
                                         std::pair{100, 25}, std::pair{200, 60}));

// The local search hands over the greedy's solution first, then only strict improvements, and
// the same call gives the same moves.
TEST(LocalSearch, StartsFromTheGreedyAndHandsOverOnlyImprovements) {
  const Challenge challenge = generated(100, 25);
  const Answer answer = call(local_search(), challenge);
  ASSERT_EQ(answer.error, std::nullopt);
  ASSERT_FALSE(answer.solutions.empty());
  EXPECT_EQ(answer.solutions.front(), call(greedy(), challenge).solutions.front());
  for (std::size_t i = 1; i < answer.solutions.size(); ++i) {
    EXPECT_GT(value_of(challenge, answer.solutions[i]),
              value_of(challenge, answer.solutions[i - 1]))
        << "solution " << i;
  }
  EXPECT_GT(answer.solutions.size(), 1u) << "no improvement on the greedy";
  EXPECT_EQ(call(local_search(), challenge).solutions, answer.solutions);
}

struct SettingsCase {
  const char* name;
  std::optional<std::string> text;
  std::optional<std::string> expected_error;
  std::optional<std::size_t> expected_solutions;
};

void PrintTo(const SettingsCase& settings_case, std::ostream* out) {
  *out << settings_case.name;
}

class LocalSearchSettingsTest : public testing::TestWithParam<SettingsCase> {};

TEST_P(LocalSearchSettingsTest, ReadsOrRefusesItsHyperparameters) {
  const SettingsCase& param = GetParam();
  testing::internal::CaptureStderr();
  const Answer answer = call(local_search(), generated(60, 25), param.text);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.error, param.expected_error);
  if (param.expected_solutions) EXPECT_EQ(answer.solutions.size(), *param.expected_solutions);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LocalSearchSettingsTest,
    testing::Values(SettingsCase{"no_iterations", R"({"iterations": 0})", std::nullopt, 1},
                    SettingsCase{"seed_only", R"({"seed": 7})", std::nullopt, std::nullopt},
                    SettingsCase{"negative_iterations", R"({"iterations": -1})",
                                 "hyperparameter \"iterations\" must be an unsigned integer", 0},
                    SettingsCase{"fractional_seed", R"({"seed": 1.5})",
                                 "hyperparameter \"seed\" must be an unsigned integer", 0},
                    SettingsCase{"unknown_key", R"({"iteration": 5})",
                                 "unknown hyperparameter \"iteration\"", 0},
                    SettingsCase{"malformed", R"({"iterations": )", kPanic, 0}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// A refusal ends the search: the host's own error comes back as the call's result, and the
// module keeps nothing of the call.
TEST(LocalSearch, ReturnsTheHostsRefusal) {
  const Challenge challenge = generated(100, 25);
  const vemt_host::MemoryCounters before = local_search().memory_counters();
  const Answer answer = call(local_search(), challenge, std::nullopt, 1);
  EXPECT_EQ(answer.error, kRefused);
  EXPECT_EQ(answer.solutions.size(), 1u);
  EXPECT_EQ(local_search().memory_counters().current, before.current);
}

// Lists that do not fit together are refused before any is read out of bounds.
TEST(Examples, RefuseAChallengeWhoseListsDifferInLength) {
  Challenge challenge = generated(5, 50);
  challenge.values.pop_back();
  for (const vemt_host::Module* module : {&greedy(), &local_search()}) {
    testing::internal::CaptureStderr();
    const Answer answer = call(*module, challenge);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("differ in length"), std::string::npos);
    EXPECT_EQ(answer.error, kPanic);
  }
}

// The kit's help writes the text given to VEMT_MODULE, whole, and nothing else.
TEST(Examples, HelpWritesTheirText) {
  testing::internal::CaptureStdout();
  greedy().help();
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(text.starts_with("Greedy knapsack: ")) << text;
  EXPECT_TRUE(text.ends_with("No hyperparameters.\n")) << text;
}

}  // namespace
