// Budget checks at loop back-edges, seen through `vemt run`: a call stuck in a loop that calls
// nothing runs out of fuel at the same point on every run when the module is built with them,
// and only a clock ends it when the budget is tested at returns only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vemt_process.hpp"

namespace {

using vemt_test::Outcome;
using vemt_test::run_vemt;

std::vector<std::string> run_looping(const char* module, std::vector<std::string> extra) {
  std::vector<std::string> args{
      "run", module, "--seed", std::string(64, '0'), "--track", "num_items=3,density=50", "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The value of the JSON member `name` in one flat object, as its text.
std::string member(const std::string& object, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = object.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return object.substr(start, object.find_first_of(",}", start) - start);
}

TEST(LoopFuelChecks, AStuckLoopRunsOutOfFuelAtTheSamePointOnEveryRun) {
  for (const char* budget : {"1000", "123457"}) {
    const Outcome first = run_vemt(run_looping(VEMT_LOOPING_LOOPS_PATH, {"--fuel", budget}));
    ASSERT_EQ(first.status, 87) << first.out << first.err;
    ASSERT_EQ(member(first.out, "outcome"), "\"out_of_fuel\"") << first.out;
    const std::string signature = member(first.out, "signature");
    ASSERT_FALSE(signature.empty()) << first.out;
    for (int run = 0; run < 3; ++run) {
      const Outcome again = run_vemt(run_looping(VEMT_LOOPING_LOOPS_PATH, {"--fuel", budget}));
      EXPECT_EQ(again.status, 87) << again.out;
      EXPECT_EQ(member(again.out, "signature"), signature) << again.out;
      EXPECT_EQ(member(again.out, "fuel_used"), member(first.out, "fuel_used")) << again.out;
    }
  }
}

TEST(LoopFuelChecks, WithoutThemOnlyTheClockEndsTheLoop) {
  const Outcome run =
      run_vemt(run_looping(VEMT_LOOPING_RETURNS_PATH, {"--fuel", "1000", "--timeout", "0.3"}));
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  EXPECT_EQ(member(run.out, "outcome"), "\"timed_out\"") << run.out;
}

TEST(LoopFuelChecks, TheBuildNoteSaysWhereTheBudgetIsTested) {
  for (const auto& [module, line] : {std::pair{VEMT_LOOPING_LOOPS_PATH, "fuel_checks=loops"},
                                     std::pair{VEMT_LOOPING_RETURNS_PATH, "fuel_checks=returns"}}) {
    const Outcome check = run_vemt({"check", module});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find(line), std::string::npos) << check.out;
  }
}

}  // namespace
