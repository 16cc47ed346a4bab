// Profile twins: the twin meters a call exactly as its module does, and its profile attributes
// that fuel to functions, stacks and lines, exactly, through calls, recursion and exceptions.
#include "vemt_host/profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../support/loaded_module.hpp"
#include "block_map.hpp"
#include "vemt_host/call.hpp"

namespace {

using vemt_challenges::knapsack::Challenge;

// The fuel given to each call in these tests. Usage is worked out as this budget minus what
// remains, so a call has to finish well inside it for the figure to mean anything.
constexpr std::int64_t kBudget = 1'000'000'000;

// What one call cost, in a form that compares in one step: the defaulted equality covers both
// fields, so a single EXPECT_EQ of two Meters checks fuel and signature together.
struct Meters {
  std::int64_t fuel = 0;
  std::uint64_t signature = 0;
  bool operator==(const Meters&) const = default;
};

// GoogleTest picks this up when a comparison fails and prints the two figures instead of the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Meters& meters) {
  return out << "{fuel " << meters.fuel << ", signature " << meters.signature << "}";
}

// Calls the module's export `name` once on a fresh budget: the fuel it used, and what it XORed
// into the signature.
Meters call_export(const vemt_host::Module& module, const char* name) {
  // The export comes back as an untyped address, so the cast fixes the signature: no arguments and
  // no result. An export of any other shape must not be called through here.
  auto* function = reinterpret_cast<void (*)()>(module.extra_export(name));
  if (function == nullptr) {
    ADD_FAILURE() << "no export " << name;
    // ADD_FAILURE does not leave the function, so a zeroed Meters is returned and the calling test
    // runs on, already marked as failed.
    return {};
  }
  // The signature carries over from call to call, so it is read before the call and XORed out
  // afterwards. With 1100 before and 1010 after, in binary, the call contributed 0110.
  const std::uint64_t signature_before = module.runtime_signature();
  // Refilled before each call, so that the fuel spent by an earlier one does not enter the
  // subtraction below. If 999,999,900 remain afterwards, the call used 100.
  module.set_fuel_remaining(kBudget);
  function();
  return {kBudget - module.fuel_remaining(), module.runtime_signature() ^ signature_before};
}

// Runs one export on the twin and returns the profile of that call alone. Reset, call and read
// must stay in this order.
vemt_host::Profile profile_of(const vemt_host::Module& twin, const char* name) {
  // The first fixture test has already called the same export on this twin by the time it gets
  // here. Without the reset, that earlier call's fuel would be counted as well.
  vemt_host::reset_profile(twin);
  call_export(twin, name);
  vemt::Result<vemt_host::Profile> profile = vemt_host::read_profile(twin);
  EXPECT_TRUE(profile.ok()) << profile.error().message();
  // A failed read has been recorded by the EXPECT above, which does not stop the test. The empty
  // profile avoids taking a value out of a failed result.
  return profile.ok() ? std::move(profile).value() : vemt_host::Profile{};
}

// The cost of a function of one metered block.
std::int64_t cost_of(const std::string& mangled) {
  // Static, so the block file is read on the first call and the map is shared by the later ones.
  static const vemt_metering_test::BlockMap blocks =
      vemt_metering_test::read_block_maps(VEMT_PROFILE_BLOCKS);
  const auto found = blocks.find(mangled);
  // With a single metered block, the block's cost is the function's own fuel per call, and the
  // tests can multiply it by the number of calls. With several blocks, the fuel would depend on
  // the path taken, so such a function is refused.
  if (found == blocks.end() || found->second.size() != 1) {
    ADD_FAILURE() << mangled << " is not a function of one metered block";
    return 0;
  }
  return found->second.front().cost;
}

// The expected or measured totals of one function over a whole profile: exclusive is the fuel of
// its own code, inclusive adds that of what it called. In the pattern test, twice() has 2 * twice
// exclusive and 2 * twice + 4 * leaf inclusive.
struct Figures {
  std::int64_t exclusive = 0;
  std::int64_t inclusive = 0;
  std::uint64_t calls = 0;
  bool operator==(const Figures&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Figures& figures) {
  return out << "{exclusive " << figures.exclusive << ", inclusive " << figures.inclusive
             << ", calls " << figures.calls << "}";
}

// Keys the figures by demangled name, so that a test can compare the whole map and thereby also
// notice a function that should not be there. Two functions with the same demangled name would
// share one entry, the later replacing the earlier.
std::map<std::string, Figures> figures_by_name(const vemt_host::Profile& profile) {
  std::map<std::string, Figures> figures;
  for (const vemt_host::FunctionFuel& function : vemt_host::function_fuel(profile)) {
    // The entry holds an index into the profile's function table, where the mangled name is found.
    figures[vemt_host::demangle(profile.functions[function.function])] = {
        function.exclusive, function.inclusive, function.calls};
  }
  return figures;
}

// The folded lines, sorted, from "stack fuel" pairs.
std::string folded(const std::vector<std::pair<std::string, std::int64_t>>& stacks) {
  std::vector<std::string> lines;
  for (const auto& [stack, fuel] : stacks) {
    lines.push_back(stack + ' ' + std::to_string(fuel) + '\n');
  }
  // Sorted with the fuel already appended. A space sorts before a semicolon, so "a 5" comes before
  // "a;b 3", and a stack precedes the stacks that extend it.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

// The stacks of the folded text, without their fuel.
std::vector<std::string> stacks_of(const std::string& folded_text) {
  std::vector<std::string> stacks;
  std::size_t start = 0;
  while (start < folded_text.size()) {
    const std::size_t end = folded_text.find('\n', start);
    // Relies on each line ending in a newline, the last one included, since the next line starts
    // one past it.
    const std::string line = folded_text.substr(start, end - start);
    // Cuts at the last space, not the first, because a demangled name may contain spaces itself:
    // "f(unsigned int) 12" gives "f(unsigned int)".
    stacks.push_back(line.substr(0, line.rfind(' ')));
    start = end + 1;
  }
  return stacks;
}

// The fixture module and its profile twin. GoogleTest constructs a new object of this class for
// each test, so both are loaded again each time.
class ProfileFixtureTest : public testing::Test {
 protected:
  vemt_host::Module module_ = vemt_test::load_module(VEMT_PROFILE_FIXTURE_PATH);
  vemt_host::Module twin_ = vemt_test::load_module(VEMT_PROFILE_TWIN_PATH);
};

// The twin spends what the module spends, and its profile accounts for every unit of it.
TEST_F(ProfileFixtureTest, TwinMetersLikeTheModuleAndItsProfileAddsUpToTheFuel) {
  EXPECT_FALSE(vemt_host::is_profile_twin(module_));
  EXPECT_TRUE(vemt_host::is_profile_twin(twin_));
  for (const char* name : {"fixture_pattern", "fixture_recursion", "fixture_exception",
                           "fixture_inlined", "fixture_threads"}) {
    SCOPED_TRACE(name);
    const Meters module_meters = call_export(module_, name);
    const Meters twin_meters = call_export(twin_, name);
    EXPECT_EQ(twin_meters, module_meters);
    // This is a further run of the export, separate from the metered one above. The profile's
    // totals are then held against the fuel of the plain module, not against the twin's own meter.
    const vemt_host::Profile profile = profile_of(twin_, name);
    EXPECT_FALSE(profile.exhausted);
    // The same fuel is summed in two ways, over the stack frames and over the source lines. A unit
    // lost or counted twice in either breakdown shows up as a difference.
    EXPECT_EQ(profile.frame_fuel(), module_meters.fuel);
    EXPECT_EQ(profile.line_fuel(), module_meters.fuel);
  }
}

// The expected figures follow from the call pattern: twice() runs two times and calls leaf() two
// times in each, and the export calls leaf() once itself, which makes five. With costs of 10 for
// the export, 4 for twice() and 3 for leaf(), the inclusive total is 10 + 8 + 15 = 33.
TEST_F(ProfileFixtureTest, ExclusiveAndInclusiveFuelAndStacksOfAFixedPattern) {
  const std::int64_t pattern = cost_of("fixture_pattern");
  const std::int64_t twice = cost_of("_ZN15profile_fixture5twiceEv");
  const std::int64_t leaf = cost_of("_ZN15profile_fixture4leafEv");
  const vemt_host::Profile profile = profile_of(twin_, "fixture_pattern");

  const std::map<std::string, Figures> expected = {
      {"fixture_pattern", {pattern, pattern + 2 * twice + 5 * leaf, 1}},
      {"profile_fixture::twice()", {2 * twice, 2 * twice + 4 * leaf, 2}},
      {"profile_fixture::leaf()", {5 * leaf, 5 * leaf, 5}},
  };
  EXPECT_EQ(figures_by_name(profile), expected);
  // Here leaf() is split by caller, four calls below twice() and one directly below the export,
  // where the figures above merge all five.
  EXPECT_EQ(vemt_host::folded_stacks(profile),
            folded({{"fixture_pattern", pattern},
                    {"fixture_pattern;profile_fixture::twice()", 2 * twice},
                    {"fixture_pattern;profile_fixture::twice();profile_fixture::leaf()", 4 * leaf},
                    {"fixture_pattern;profile_fixture::leaf()", leaf}}));
  EXPECT_EQ(profile.frame_fuel(), pattern + 2 * twice + 5 * leaf);
  // Every block's fuel is on some line of the fixture's source.
  for (const vemt_host::ProfileLine& line : profile.lines) {
    EXPECT_NE(line.file.find("profile_fixture.cpp"), std::string::npos) << line.file;
    EXPECT_GT(line.line, 0U);
  }
}

// A recursive function's inclusive fuel counts each unit once, however deep it recursed.
TEST_F(ProfileFixtureTest, RecursionCountsInclusiveFuelOnce) {
  const std::int64_t leaf = cost_of("_ZN15profile_fixture4leafEv");
  const std::int64_t outer = cost_of("fixture_recursion");
  const vemt_host::Profile profile = profile_of(twin_, "fixture_recursion");
  const std::map<std::string, Figures> figures = figures_by_name(profile);

  const Figures recurse = figures.at("profile_fixture::recurse(int)");
  // Four nested calls of recurse, of which the outer three each call leaf() once. Its own fuel is
  // taken from the profile, not from cost_of.
  EXPECT_EQ(recurse.calls, 4U);
  // Adding up the inclusive fuel of each depth would count the inner calls repeatedly. If a call
  // spent 10 itself and leaf() cost 3, the four depths would have 10, 23, 36 and 49, together 118,
  // while the right answer is 49, or 40 + 9.
  EXPECT_EQ(recurse.inclusive, recurse.exclusive + 3 * leaf);
  // One more leaf() call than recurse accounts for: the fourth comes from fixture_recursion
  // itself.
  EXPECT_EQ(figures.at("profile_fixture::leaf()"), (Figures{4 * leaf, 4 * leaf, 4}));
  EXPECT_EQ(figures.at("fixture_recursion"), (Figures{outer, profile.frame_fuel(), 1}));
  const std::string recurse_frame = ";profile_fixture::recurse(int)";
  const std::string leaf_frame = ";profile_fixture::leaf()";
  std::string stack = "fixture_recursion";
  std::vector<std::string> expected_stacks = {stack, stack + leaf_frame};
  // Adds one recurse frame per round, and a leaf() below it in all but the deepest. With the two
  // stacks already there, this gives nine.
  for (int depth = 0; depth < 4; ++depth) {
    stack += recurse_frame;
    expected_stacks.push_back(stack);
    if (depth < 3) expected_stacks.push_back(stack + leaf_frame);
  }
  // The folded text is expected in sorted order, so the stacks built by depth have to be sorted
  // before the comparison.
  std::sort(expected_stacks.begin(), expected_stacks.end());
  EXPECT_EQ(stacks_of(vemt_host::folded_stacks(profile)), expected_stacks);
}

// The frames the exception unwound through never returned; what runs after the catch is
// still the catching function's.
TEST_F(ProfileFixtureTest, AnExceptionLeavesTheStackOfTheCatchingFunction) {
  const std::int64_t leaf = cost_of("_ZN15profile_fixture4leafEv");
  const std::int64_t twice = cost_of("_ZN15profile_fixture5twiceEv");
  const vemt_host::Profile profile = profile_of(twin_, "fixture_exception");
  // The stacks for twice() and leaf() hang directly below fixture_exception. If the unwound frames
  // were still counted as active, code run after the catch would appear below middle() and
  // thrower() instead.
  EXPECT_EQ(stacks_of(vemt_host::folded_stacks(profile)),
            (std::vector<std::string>{
                "fixture_exception",
                "fixture_exception;profile_fixture::leaf()",
                "fixture_exception;profile_fixture::middle()",
                "fixture_exception;profile_fixture::middle();profile_fixture::thrower()",
                "fixture_exception;profile_fixture::twice()",
                "fixture_exception;profile_fixture::twice();profile_fixture::leaf()",
            }));
  const std::map<std::string, Figures> figures = figures_by_name(profile);
  // Three calls: one from fixture_exception directly and two from twice().
  EXPECT_EQ(figures.at("profile_fixture::leaf()"), (Figures{3 * leaf, 3 * leaf, 3}));
  EXPECT_EQ(figures.at("profile_fixture::twice()"), (Figures{twice, twice + 2 * leaf, 1}));
  // The fuel spent in middle() and thrower() before the unwinding still belongs to the function
  // that called them, so its inclusive fuel is the whole profile.
  EXPECT_EQ(figures.at("fixture_exception").inclusive, profile.frame_fuel());
}

// Inlined code counts under the function it came from, called from where it was inlined, with
// no calls of its own.
TEST_F(ProfileFixtureTest, InlinedCodeHasAFrameOfItsOwn) {
  // The export consists of one metered block, and the fuel of that block is what the inlined
  // function is expected to receive.
  const std::int64_t block = cost_of("fixture_inlined");
  const vemt_host::Profile profile = profile_of(twin_, "fixture_inlined");
  const std::map<std::string, Figures> expected = {
      {"fixture_inlined", {0, block, 1}},
      {"profile_fixture::inlined_leaf()", {block, block, 0}},
  };
  EXPECT_EQ(figures_by_name(profile), expected);
  // The export has no exclusive fuel, so it gets no line of its own and appears only as the caller
  // of the inlined frame.
  EXPECT_EQ(vemt_host::folded_stacks(profile),
            folded({{"fixture_inlined;profile_fixture::inlined_leaf()", block}}));
}

// Each thread's contexts start from a root of their own; the threads' stacks are merged by path.
TEST_F(ProfileFixtureTest, ThreadsOfTheCallAreMergedByStack) {
  const std::int64_t leaf = cost_of("_ZN15profile_fixture4leafEv");
  const std::int64_t worker = cost_of("_ZN15profile_fixture6workerEPv");
  const vemt_host::Profile profile = profile_of(twin_, "fixture_threads");
  const std::map<std::string, Figures> figures = figures_by_name(profile);
  // Two threads run worker() once each, with three leaf() calls apiece. The seventh leaf() call,
  // in the next check, is made by fixture_threads itself.
  EXPECT_EQ(figures.at("profile_fixture::worker(void*)"),
            (Figures{2 * worker, 2 * worker + 6 * leaf, 2}));
  EXPECT_EQ(figures.at("profile_fixture::leaf()"), (Figures{7 * leaf, 7 * leaf, 7}));
  // The worker stacks begin at worker(), not below fixture_threads, and the two threads share one
  // line per stack.
  EXPECT_EQ(stacks_of(vemt_host::folded_stacks(profile)),
            (std::vector<std::string>{
                "fixture_threads",
                "fixture_threads;profile_fixture::leaf()",
                "profile_fixture::worker(void*)",
                "profile_fixture::worker(void*);profile_fixture::leaf()",
            }));
}

// Writes a profile as record text, parses it and compares the result as a whole, on a profile with
// several functions and nested stacks.
TEST_F(ProfileFixtureTest, ARecordReadsBackAsTheSameProfile) {
  const vemt_host::Profile profile = profile_of(twin_, "fixture_exception");
  vemt::Result<vemt_host::Profile> read =
      vemt_host::parse_profile_record(vemt_host::profile_record(profile));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read.value(), profile);
  // A frame before the root's is refused.
  EXPECT_FALSE(vemt_host::parse_profile_record("vemt-profile 1\nframe\t0\t0\t1\t1\n").ok());
}

TEST(ProfileTest, AModuleWithoutTwinHasNoProfile) {
  const vemt_host::Module module = vemt_test::load_module(VEMT_MODULE_PATH);
  vemt::Result<vemt_host::Profile> profile = vemt_host::read_profile(module);
  // Stops the test if a profile was returned, since the next line reads the error.
  ASSERT_FALSE(profile.ok());
  EXPECT_NE(profile.error().message().find("is not a profile twin"), std::string::npos);
}

// The shipped module through its whole entry sequence, for several inputs: the error it returns
// is released after the meters are read, and neither its fuel nor the profile count that.
TEST(ProfileTest, TheShippedModulesTwinMetersLikeTheModule) {
  const vemt_host::Module module = vemt_test::load_module(VEMT_MODULE_PATH);
  const vemt_host::Module twin = vemt_test::load_module(VEMT_MODULE_TWIN_PATH);
  // The first entry means that no hyperparameter text is given at all. The calls are not required
  // to succeed: a text that the module rejects must give the same error message, fuel and
  // signature in the twin.
  const std::optional<std::string> texts[] = {std::nullopt, "", "{}", R"({"a": [1, 2.5, "x"]})",
                                              "not json"};
  for (const std::optional<std::string>& text : texts) {
    SCOPED_TRACE(text.value_or("(none)"));
    const vemt_host::CallRequest request{.budget = kBudget, .hyperparameter_text = text};
    const vemt_host::CallOutcome expected = vemt_host::run_call(module, Challenge{}, request);
    // Reset in each round, so that the totals checked below cover this input only.
    vemt_host::reset_profile(twin);
    const vemt_host::CallOutcome outcome = vemt_host::run_call(twin, Challenge{}, request);
    EXPECT_EQ(outcome.fuel_used(), expected.fuel_used());
    // Compared whole, not as a change per call. This works only while both modules start from the
    // same signature and run the same inputs in the same order.
    EXPECT_EQ(outcome.runtime_signature, expected.runtime_signature);
    EXPECT_EQ(outcome.error_message, expected.error_message);
    vemt::Result<vemt_host::Profile> profile = vemt_host::read_profile(twin);
    ASSERT_TRUE(profile.ok()) << profile.error().message();
    EXPECT_EQ(profile.value().frame_fuel(), outcome.fuel_used());
    EXPECT_EQ(profile.value().line_fuel(), outcome.fuel_used());
  }
}

// One example module and its twin. The name also ends up in the test's name, so it may hold only
// letters, digits and underscores and must be unique.
struct ExampleCase {
  const char* name;
  const char* module;
  const char* twin;
};

// Makes GoogleTest show the case by name instead of dumping the bytes of its pointers.
void PrintTo(const ExampleCase& example, std::ostream* out) {
  *out << example.name;
}

class ExampleTwinTest : public testing::TestWithParam<ExampleCase> {};

// Each example's twin on generated challenges of several sizes and densities, and with a
// hyperparameter text: the same fuel, signature and solutions as the example itself, and a
// profile that adds up to that fuel.
TEST_P(ExampleTwinTest, MetersLikeTheExampleAndItsProfileAddsUpToTheFuel) {
  const vemt_host::Module module = vemt_test::load_module(GetParam().module);
  const vemt_host::Module twin = vemt_test::load_module(GetParam().twin);
  vemt_challenges::knapsack::Seed seed{};
  struct Input {
    std::uint64_t items;
    std::uint32_t density;
    std::optional<std::string> text;
  };
  const Input inputs[] = {{20, 25, std::nullopt}, {150, 50, std::nullopt}, {400, 10, "{}"}};
  for (const Input& input : inputs) {
    SCOPED_TRACE(std::to_string(input.items) + " items");
    // Varies the seed with the input. The cast keeps only the low byte, so 400 becomes 144, and
    // the three sizes still give different seeds: 20, 150 and 144.
    seed[0] = static_cast<std::uint8_t>(input.items);
    const Challenge challenge =
        Challenge::generate_instance(seed, {.num_items = input.items, .density = input.density});
    const vemt_host::CallRequest request{.budget = kBudget, .hyperparameter_text = input.text};
    // Both modules stay loaded through the loop and their signatures run on, so the value before
    // each call is kept and XORed out below, leaving what this call contributed.
    const std::uint64_t module_signature = module.runtime_signature();
    const vemt_host::CallOutcome expected = vemt_host::run_call(module, challenge, request);
    const std::uint64_t twin_signature = twin.runtime_signature();
    vemt_host::reset_profile(twin);
    const vemt_host::CallOutcome outcome = vemt_host::run_call(twin, challenge, request);
    // Requires the example itself to succeed, so that the comparisons below are not between two
    // failed calls.
    ASSERT_TRUE(expected.ok()) << expected.reason();
    EXPECT_EQ(outcome.fuel_used(), expected.fuel_used());
    EXPECT_EQ(outcome.runtime_signature ^ twin_signature,
              expected.runtime_signature ^ module_signature);
    // Profiling must not change what the example computes, so the solutions have to match as well
    // as the meters.
    EXPECT_EQ(outcome.solutions, expected.solutions);
    vemt::Result<vemt_host::Profile> profile = vemt_host::read_profile(twin);
    ASSERT_TRUE(profile.ok()) << profile.error().message();
    EXPECT_EQ(profile.value().frame_fuel(), outcome.fuel_used());
    EXPECT_EQ(profile.value().line_fuel(), outcome.fuel_used());
  }
}

// Each case becomes a test of its own, with the example's name as the last part of the test name.
INSTANTIATE_TEST_SUITE_P(
    Examples, ExampleTwinTest,
    testing::Values(ExampleCase{"greedy", VEMT_GREEDY_PATH, VEMT_GREEDY_TWIN_PATH},
                    ExampleCase{"local_search", VEMT_LOCAL_SEARCH_PATH,
                                VEMT_LOCAL_SEARCH_TWIN_PATH}),
    [](const testing::TestParamInfo<ExampleCase>& info) { return info.param.name; });

}  // namespace
