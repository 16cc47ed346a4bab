// The shipped module's entry, loaded the way a host loads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "../support/loaded_module.hpp"
#include "vemt_host/allocator.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/module.hpp"

namespace {

using vemt_challenges::knapsack::Challenge;

// The two answers the tests expect: a text the module accepts as a JSON object, or no text at all,
// ends in kRetired, and a text it rejects ends in kPanic. Neither path yields a solution.
constexpr const char* kRetired = "This algorithm is no longer compatible.";
constexpr const char* kPanic = "Panic occurred calling solve_challenge";
constexpr std::int64_t kBudget = 1'000'000'000;

// The static local loads the module on first use, and every test then shares that one instance.
// Its memory counters therefore carry over from test to test, which is why the tests compare
// differences and not absolute values.
const vemt_host::Module& module() {
  static const vemt_host::Module loaded = vemt_test::load_module(VEMT_MODULE_PATH);
  return loaded;
}

// Counts the innermost {} as a level, so the loops add levels − 1 wrappers: 3 gives
// {"a":{"a":{}}}, and 1 gives {}.
std::string nested_objects(int levels) {
  std::string text;
  for (int i = 1; i < levels; ++i) text += "{\"a\":";
  text += "{}";
  for (int i = 1; i < levels; ++i) text += "}";
  return text;
}

struct EntryCase {
  const char* name;
  // nullopt passes no text, which is not the same as an empty one: the absent case expects
  // kRetired, the empty text kPanic.
  std::optional<std::string> text;
  const char* expected_message;
  bool reports_fault;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of its raw bytes.
void PrintTo(const EntryCase& entry_case, std::ostream* out) {
  *out << entry_case.name;
}

class EntryPointTest : public testing::TestWithParam<EntryCase> {};

// Every call releases everything it took over or built: the module's usage drops by exactly
// the text's buffer, which the host allocated, and the allocator saw the same requests that
// the module counted.
TEST_P(EntryPointTest, AnswersAndReleasesEverything) {
  const EntryCase& param = GetParam();
  const vemt_host::MemoryCounters before = module().memory_counters();
  const vemt_host::AllocatorLedger ledger_before = vemt_host::allocator_ledger();

  // The capture ends before the first assertion because a failing ASSERT leaves the function. A
  // capture still open then would make the next CaptureStderr abort the whole program.
  testing::internal::CaptureStderr();
  const vemt_host::CallOutcome outcome = vemt_host::run_call(
      module(), Challenge{}, {.budget = kBudget, .hyperparameter_text = param.text});
  const std::string stderr_text = testing::internal::GetCapturedStderr();

  // Has to be an ASSERT, since the next line dereferences error_message.
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(*outcome.error_message, param.expected_message);
  EXPECT_TRUE(outcome.solutions.empty());
  if (param.reports_fault) {
    EXPECT_NE(stderr_text.find("entry/src/entry_point.cpp:"), std::string::npos) << stderr_text;
    EXPECT_NE(stderr_text.find("unexpected error result: "), std::string::npos) << stderr_text;
  } else {
    EXPECT_EQ(stderr_text, "");
  }

  const vemt_host::MemoryCounters after = module().memory_counters();
  const vemt_host::AllocatorLedger ledger_after = vemt_host::allocator_ledger();
  // An absent text and an empty one both count as 0 bytes, so usage must then come out unchanged;
  // for "{}" it must fall by 2.
  const std::int64_t text_bytes = param.text ? static_cast<std::int64_t>(param.text->size()) : 0;
  const std::int64_t host_allocated = text_bytes > 0 ? text_bytes : 0;
  EXPECT_EQ(after.current - before.current, -text_bytes);
  // The ledger also saw the host allocate the text's buffer, which the module did not count, so
  // those bytes are subtracted. Growth adds to the total, while shrinking does not lower it.
  EXPECT_EQ(after.total - before.total, ledger_after.allocated_bytes -
                                            ledger_before.allocated_bytes - host_allocated +
                                            ledger_after.grown_bytes - ledger_before.grown_bytes);
  // Nothing stays outstanding: a block of 2 bytes grown by 6 and shrunk by 3 must be released as
  // 5.
  EXPECT_EQ(ledger_after.released_bytes - ledger_before.released_bytes,
            ledger_after.allocated_bytes - ledger_before.allocated_bytes +
                (ledger_after.grown_bytes - ledger_before.grown_bytes) -
                (ledger_after.shrunk_bytes - ledger_before.shrunk_bytes));
}

// The names become test name suffixes, so they must be unique and use only letters, digits and
// underscores. The two nesting cases pin the limit from both sides: 127 levels pass and 128 fail.
INSTANTIATE_TEST_SUITE_P(
    Texts, EntryPointTest,
    testing::Values(EntryCase{"absent", std::nullopt, kRetired, false},
                    EntryCase{"empty_object", "{}", kRetired, false},
                    EntryCase{"empty_object_in_whitespace", " \t\r\n{ }\n ", kRetired, false},
                    EntryCase{
                        "nested_values",
                        R"({"a":[1,-2,3.5e3,{"b":null}],"c":{"d":true,"e":false},"f":"\u00e9x"})",
                        kRetired, false},
                    EntryCase{"repeated_key", R"({"k":1,"k":[2]})", kRetired, false},
                    EntryCase{"deepest_accepted", nested_objects(127), kRetired, false},
                    EntryCase{"one_level_too_deep", nested_objects(128), kPanic, true},
                    EntryCase{"empty_text", "", kPanic, true},
                    EntryCase{"whitespace_only", " \n\t", kPanic, true},
                    EntryCase{"top_level_null", "null", kPanic, true},
                    EntryCase{"top_level_array", "[]", kPanic, true},
                    EntryCase{"top_level_number", "12", kPanic, true},
                    EntryCase{"top_level_string", "\"x\"", kPanic, true},
                    EntryCase{"top_level_boolean", "true", kPanic, true},
                    EntryCase{"trailing_characters", "{} x", kPanic, true},
                    EntryCase{"second_object", "{}{}", kPanic, true},
                    EntryCase{"trailing_comma", R"({"a":1,})", kPanic, true},
                    EntryCase{"key_not_a_string", "{1:2}", kPanic, true},
                    EntryCase{"unterminated", R"({"a":[1,2)", kPanic, true}),
    [](const testing::TestParamInfo<EntryCase>& info) { return info.param.name; });

TEST(EntryPointFault, ReportNamesTheRaisingLineAndTheDiagnostic) {
  testing::internal::CaptureStderr();
  const vemt_host::CallOutcome outcome =
      vemt_host::run_call(module(), Challenge{}, {.budget = kBudget, .hyperparameter_text = ""});
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(*outcome.error_message, kPanic);
  // The caret ties the match to the very start of the report. Line and column are matched as
  // digits only, so edits to the entry's source do not break the test.
  EXPECT_THAT(report,
              testing::ContainsRegex("^fault at entry/src/entry_point\\.cpp:[0-9]+:[0-9]+:\n"));
  EXPECT_NE(report.find("unexpected error result: EOF while parsing a value at line 1 column"),
            std::string::npos)
      << report;
}

// The parameterized cases pass a default Challenge; this one is filled in consistently, with
// symmetric interactions and a max_weight of half the total weight, (1 + 2) / 2 = 1 rounded down.
TEST(EntryPointChallenge, AnyChallengeGetsTheSameAnswer) {
  Challenge challenge;
  challenge.num_items = 2;
  challenge.weights = {1, 2};
  challenge.values = {3, 4};
  challenge.interaction_values = {{0, 5}, {5, 0}};
  challenge.max_weight = 1;
  const vemt_host::CallOutcome outcome =
      vemt_host::run_call(module(), challenge, {.budget = kBudget, .hyperparameter_text = "{}"});
  EXPECT_EQ(*outcome.error_message, kRetired);
}

// The second round shows that the first call leaves nothing behind that changes the output.
TEST(Help, WritesItsLineEveryTime) {
  for (int call = 0; call < 2; ++call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    module().help();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No help information available.\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// The module exports its seven boundary symbols and nothing else.
TEST(ModuleExports, ExactlyTheSevenBoundarySymbols) {
  const std::string command = std::string("nm -D --defined-only ") + VEMT_MODULE_PATH;
  // With pclose as the deleter, the pipe is closed on every way out of the test; a null pipe is
  // never passed to it.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    char address[64], kind[8], name[400];
    // Each width is one less than its buffer, leaving room for the terminator. Lines without
    // address, kind and name are skipped. If nm prints nothing, the set stays empty and the
    // comparison below fails.
    if (std::sscanf(line, "%63s %7s %399s", address, kind, name) == 3) exported.insert(name);
  }
  const std::set<std::string> expected = {"entry_point",         "help",
                                          "__fuel_remaining",    "__runtime_signature",
                                          "__curr_memory_usage", "__total_memory_usage",
                                          "__max_memory_usage"};
  EXPECT_EQ(exported, expected);
}

}  // namespace
