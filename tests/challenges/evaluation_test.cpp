/*
 * Checks the scoring of a knapsack selection: which error wins when several apply, how totals wrap
 * or clamp, and what happens when a challenge's lists disagree in length. The helpers build
 * challenges directly from lists, so a test can set up extremes and broken shapes that it could
 * not ask of the generator. evaluate folds success and failure into one Outcome, which lets a
 * table of cases hold both. The last test turns to generated instances and compares the scorer
 * with brute_force, an independent sum over pairs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_challenges/knapsack/rng.hpp"

namespace vemt_challenges::knapsack {
namespace {

using Table = std::vector<std::vector<std::int32_t>>;
using Outcome = std::variant<std::uint32_t, std::string>;  // total value or error message

// Takes the items by value because the Solution is given ownership of them. Comparing Outcomes
// checks the kind of result as well as its content, so an error never equals a number.
Outcome evaluate(const Challenge& challenge, std::vector<std::uint64_t> items) {
  vemt::Result<std::uint32_t> result = challenge.evaluate_total_value(Solution{std::move(items)});
  if (result) return result.value();
  return std::string(result.error().message());
}

Challenge make_challenge(std::vector<std::uint32_t> weights, std::vector<std::uint32_t> values,
                         Table table, std::uint32_t max_weight) {
  // Read before weights is moved from. The item count follows weights alone, and the other lists
  // are passed on unchecked, which the tests of broken challenges depend on.
  const std::uint64_t n = weights.size();
  return Challenge{Seed{}, n, std::move(weights), std::move(values), std::move(table), max_weight};
}

// Ten items of weight 1 to 10 with values 10, 20, ... and an asymmetric table: above the
// diagonal row i column j holds i * 10 + j, below it -1000, so a read below would show.
Challenge ten_items(std::uint32_t max_weight) {
  std::vector<std::uint32_t> weights, values;
  Table table(10, std::vector<std::int32_t>(10, -1000));
  for (std::uint32_t i = 0; i < 10; ++i) {
    weights.push_back(i + 1);
    values.push_back(10 * (i + 1));
    // Each entry names its own position, so a wrong cell shows in the total: row 2, column 7 holds
    // 27.
    for (std::uint32_t j = i + 1; j < 10; ++j) table[i][j] = static_cast<std::int32_t>(i * 10 + j);
  }
  return make_challenge(weights, values, table, max_weight);
}

// One row of a test table; name appears in the failure message, since the loops run many rows
// inside one test.
struct Case {
  std::string name;
  Challenge challenge;
  std::vector<std::uint64_t> items;
  Outcome expected;
};

// Rows with two faults at once fix the precedence of the errors: duplicates come before bounds,
// and bounds before weight.
TEST(EvaluateTotalValueTest, ChecksInOrderAndSums) {
  // Selecting 9, 0, 5 earns 10 + 60 + 100 for the items and 5 + 9 + 59 for the pairs (0,5), (0,9)
  // and (5,9), 243 in all. Values 3 and 4 with interaction -8 make -1, reported as 0. Value sums
  // wrap at 32 bits and are then read as signed: 0x7FFFFFFF + 1 turns negative and gives 0, while
  // 0xFFFFFFFF + 3 leaves 2. Weights wrap as well, but unsigned: 0xFFFFFFFF + 2 is 1, which
  // exceeds a limit of 0 yet meets a limit of 1.
  const Case cases[] = {
      {"empty selection", ten_items(0), {}, 0u},
      {"duplicate", ten_items(100), {3, 1, 3}, "Duplicate items selected."},
      {"duplicate out of bounds", ten_items(100), {10, 10}, "Duplicate items selected."},
      {"duplicate overweight", ten_items(1), {9, 8, 9}, "Duplicate items selected."},
      {"index equal to the length", ten_items(100), {0, 10}, "Item (10) is out of bounds"},
      {"huge index",
       ten_items(100),
       {~std::uint64_t{0}},
       "Item (18446744073709551615) is out of bounds"},
      {"out of bounds and overweight", ten_items(1), {9, 8, 12}, "Item (12) is out of bounds"},
      {"overweight",
       make_challenge({5, 6}, {1, 1}, {{0, 0}, {0, 0}}, 10),
       {0, 1},
       "Total weight (11) exceeded max weight (10)"},
      {"weight at the limit", make_challenge({5, 6}, {1, 2}, {{0, 4}, {4, 0}}, 11), {0, 1}, 7u},
      {"single item", ten_items(100), {4}, 50u},
      {"pair in order", ten_items(100), {2, 7}, 30u + 80u + 27u},
      {"pair reversed", ten_items(100), {7, 2}, 30u + 80u + 27u},
      {"three items", ten_items(100), {9, 0, 5}, 10u + 60u + 100u + 5u + 9u + 59u},
      {"negative total", make_challenge({1, 1}, {3, 4}, {{0, -8}, {-8, 0}}, 2), {0, 1}, 0u},
      {"value wraps past 2^31",
       make_challenge({1, 1}, {0x7FFFFFFF, 1}, {{0, 0}, {0, 0}}, 2),
       {0, 1},
       0u},
      {"value wraps past 2^32",
       make_challenge({1, 1}, {0xFFFFFFFF, 3}, {{0, 0}, {0, 0}}, 2),
       {0, 1},
       2u},
      {"weight wraps past 2^32",
       make_challenge({0xFFFFFFFF, 2}, {5, 6}, {{0, 1}, {1, 0}}, 0),
       {0, 1},
       "Total weight (1) exceeded max weight (0)"},
      {"wrapped weight within the limit",
       make_challenge({0xFFFFFFFF, 2}, {5, 6}, {{0, 1}, {1, 0}}, 1),
       {0, 1},
       12u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evaluate(c.challenge, c.items), c.expected) << c.name;
  }
}

// Which bad index is reported is left open, so the scorer may visit the items in whatever order
// suits it; naming the valid item 3 would fail.
TEST(EvaluateTotalValueTest, NamesOneOfSeveralOutOfBoundsIndices) {
  const Outcome outcome = evaluate(ten_items(100), {12, 3, 11});
  EXPECT_THAT(outcome, ::testing::AnyOf(Outcome("Item (11) is out of bounds"),
                                        Outcome("Item (12) is out of bounds")));
}

// The bounds check uses the length of `weights`; a challenge whose other lists are shorter is
// refused with an error, never read out of bounds.
TEST(EvaluateTotalValueTest, RefusesChallengesThatBreakTheirInvariants) {
  // Each selection passes the duplicate, bounds and weight checks, so the broken list is what
  // stops it. Item 2 is below the three weights but has no third value. With one table row, the
  // pair (1,2) needs the absent row 1. In the last case the pair (0,2) needs a third entry in row
  // 0, which has two; the empty row 2 does no harm.
  const Case cases[] = {
      {"short values",
       make_challenge({1, 1, 1}, {1, 1}, Table(3, {0, 0, 0}), 3),
       {0, 2},
       "Item (2) has no value: values holds 2 entries"},
      {"missing row",
       make_challenge({1, 1, 1}, {1, 1, 1}, Table(1, {0, 0, 0}), 3),
       {0, 1, 2},
       "Item (1) has no row of interaction values: there are 1 rows"},
      {"short row",
       make_challenge({1, 1, 1}, {1, 1, 1}, Table{{0, 0}, {0, 0, 0}, {}}, 3),
       {0, 2},
       "Item (0) has no interaction value with item (2): its row holds 2 entries"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evaluate(c.challenge, c.items), c.expected) << c.name;
  }
  // The last row is never read, so the table may lack it.
  EXPECT_EQ(evaluate(make_challenge({1, 1}, {2, 3}, Table{{0, 4}}, 2), {1, 0}), Outcome(9u));
}

// The scoring rule written out directly over all pairs, for selections without duplicates.
Outcome brute_force(const Challenge& c, const std::vector<std::uint64_t>& items) {
  // An unsigned 32-bit sum, so it wraps in the same way as the weights in the table of cases
  // above.
  std::uint32_t weight = 0;
  for (const std::uint64_t i : items) {
    // Bounds are checked before the weight is compared, matching the order of errors the scorer
    // must keep.
    if (i >= c.weights.size()) return "Item (" + std::to_string(i) + ") is out of bounds";
    weight += c.weights[i];
  }
  if (weight > c.max_weight) {
    return "Total weight (" + std::to_string(weight) + ") exceeded max weight (" +
           std::to_string(c.max_weight) + ")";
  }
  // Signed and wider than the inputs, so negative interactions can be added to unsigned values
  // without wrapping.
  std::int64_t value = 0;
  for (std::size_t a = 0; a < items.size(); ++a) {
    value += c.values[items[a]];
    for (std::size_t b = 0; b < items.size(); ++b) {
      // Of the two visits to a pair, the one with the smaller index first counts. This reads the
      // table above its diagonal whatever the order of the selection, and skips an item paired
      // with itself.
      if (items[a] < items[b]) value += c.interaction_values[items[a]][items[b]];
    }
  }
  return static_cast<std::uint32_t>(value);  // small instances: no wrap-around
}

TEST(EvaluateTotalValueTest, AgreesWithBruteForceOnGeneratedInstances) {
  // A fixed seed makes the shuffles repeat from run to run, so a failure can be reproduced with
  // the same standard library.
  SeededRng picker = SeededRng::from_u64(99);
  for (std::uint64_t n = 1; n <= 12; ++n) {
    Seed seed{};
    // Gives each size a seed of its own.
    seed[0] = static_cast<std::uint8_t>(n);
    const Challenge c = Challenge::generate_instance(seed, {n, 60});
    // Bit i of the mask selects item i, so the loop covers each subset from the empty one to the
    // full set; mask 5 selects items 0 and 2. The count doubles with n, reaching 4096 at n = 12,
    // which keeps the sizes small.
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << n); ++mask) {
      std::vector<std::uint64_t> items;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (mask >> i & 1) items.push_back(i);
      }
      // The bits yield ascending indices; shuffling them also tests that the order of a selection
      // does not affect its score.
      std::shuffle(items.begin(), items.end(), picker);
      // Compares error texts as well as totals. ASSERT ends the test at the first mismatch instead
      // of repeating it for thousands of masks.
      ASSERT_EQ(evaluate(c, items), brute_force(c, items)) << "n " << n << " mask " << mask;
    }
  }
}

}  // namespace
}  // namespace vemt_challenges::knapsack
