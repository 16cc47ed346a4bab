#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "../support/counted_allocation.hpp"
#include "fault_capture.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_challenges/knapsack/rng.hpp"

// The allocator must refuse the oversized requests with a null result under AddressSanitizer
// too, as the C library's does, so that this program's operator new reports them.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace vemt_challenges::knapsack {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using Table = std::vector<std::vector<std::int32_t>>;

Seed counting_seed() {
  Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return seed;
}

Seed seed_from(std::uint64_t x) {
  SeededRng rng = SeededRng::from_u64(x);
  Seed seed;
  for (std::uint8_t& byte : seed) byte = static_cast<std::uint8_t>(rng.draw_u64());
  return seed;
}

// The generation procedure written out directly: one generator, the draws in their fixed order,
// each pair stored on both sides of the diagonal as it is drawn.
Challenge reference_instance(const Seed& seed, const Track& track) {
  SeededRng rng = SeededRng::from_seed_bytes(seed);
  const double p = track.density / 100.0;
  const std::size_t n = track.num_items;
  auto value = [&] { return rng.draw_bool(p) ? rng.draw_inclusive_u32(1, 100) : 0; };
  Challenge c{seed, n, {}, {}, Table(n, std::vector<std::int32_t>(n, 0)), 0};
  for (std::size_t i = 0; i < n; ++i) c.weights.push_back(rng.draw_inclusive_u32(1, 50));
  for (std::size_t i = 0; i < n; ++i) c.values.push_back(value());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      c.interaction_values[i][j] = c.interaction_values[j][i] = static_cast<std::int32_t>(value());
    }
  }
  for (const std::uint32_t w : c.weights) c.max_weight += w;
  c.max_weight /= 2;
  return c;
}

struct GoldenInstance {
  std::string name;
  Seed seed;
  Track track;
  std::vector<std::uint32_t> weights;
  std::vector<std::uint32_t> values;
  Table interaction_values;
  std::uint32_t max_weight;
};

TEST(GenerateInstanceTest, GoldenInstances) {
  const GoldenInstance cases[] = {
      {"counting seed, 4 items, density 50",
       counting_seed(),
       {4, 50},
       {5, 32, 48, 49},
       {64, 0, 60, 18},
       {{0, 12, 72, 0}, {12, 0, 0, 0}, {72, 0, 0, 0}, {0, 0, 0, 0}},
       67},
      {"counting seed, 3 items, density 100",
       counting_seed(),
       {3, 100},
       {5, 32, 48},
       {98, 64, 66},
       {{0, 21, 60}, {21, 0, 21}, {60, 21, 0}},
       42},
      {"counting seed, 3 items, density 0",
       counting_seed(),
       {3, 0},
       {5, 32, 48},
       {0, 0, 0},
       {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
       42},
      {"counting seed, 1 item, density 50", counting_seed(), {1, 50}, {5}, {0}, {{0}}, 2},
      {"zero seed, 4 items, density 50",
       Seed{},
       {4, 50},
       {17, 20, 1, 25},
       {86, 0, 8, 7},
       {{0, 10, 41, 0}, {10, 0, 33, 28}, {41, 33, 0, 5}, {0, 28, 5, 0}},
       31},
      {"no items", counting_seed(), {0, 50}, {}, {}, {}, 0},
      {"no items, density above 100", counting_seed(), {0, 250}, {}, {}, {}, 0},
  };
  for (const GoldenInstance& golden : cases) {
    SCOPED_TRACE(golden.name);
    const Challenge c = Challenge::generate_instance(golden.seed, golden.track);
    EXPECT_EQ(c.seed, golden.seed);
    EXPECT_EQ(c.num_items, golden.track.num_items);
    EXPECT_THAT(c.weights, ElementsAreArray(golden.weights));
    EXPECT_THAT(c.values, ElementsAreArray(golden.values));
    EXPECT_EQ(c.interaction_values, golden.interaction_values);
    EXPECT_EQ(c.max_weight, golden.max_weight);
  }
}

TEST(GenerateInstanceTest, MatchesTheDirectProcedure) {
  for (std::uint64_t x = 0; x < 40; ++x) {
    for (const std::uint32_t density : {0u, 1u, 10u, 25u, 50u, 99u, 100u}) {
      const Seed seed = seed_from(x);
      const Track track{x % 23 + (x > 30 ? 150 : 0), density};
      ASSERT_EQ(Challenge::generate_instance(seed, track), reference_instance(seed, track))
          << track.to_string() << " seed " << x;
    }
  }
}

// Rows are drawn and mirrored in blocks of rows: sizes on both sides of a block's end, and of
// a block's first four-row groups, must give the same instances as the direct procedure.
TEST(GenerateInstanceTest, MatchesTheDirectProcedureAcrossRowBlocks) {
  for (const std::uint64_t n : {63u, 64u, 65u, 68u, 127u, 128u, 129u, 197u}) {
    for (const std::uint32_t density : {0u, 5u, 25u, 60u, 100u}) {
      const Seed seed = seed_from(n * 101 + density);
      const Track track{n, density};
      ASSERT_EQ(Challenge::generate_instance(seed, track), reference_instance(seed, track))
          << track.to_string();
    }
  }
}

// Weights are drawn first, so weight i depends on the seed alone.
TEST(GenerateInstanceTest, WeightsDependOnTheSeedAlone) {
  const Seed seed = seed_from(5);
  const Challenge small = Challenge::generate_instance(seed, {40, 0});
  for (const Track track : {Track{41, 0}, Track{60, 25}, Track{100, 100}}) {
    const Challenge large = Challenge::generate_instance(seed, track);
    EXPECT_TRUE(std::equal(small.weights.begin(), small.weights.end(), large.weights.begin()))
        << track.to_string();
  }
}

TEST(GenerateInstanceTest, InstancesKeepTheirInvariants) {
  for (std::uint64_t x = 0; x < 30; ++x) {
    const std::uint32_t density = static_cast<std::uint32_t>(x * 7 % 101);
    const Track track{x * 5, density};
    SCOPED_TRACE(track.to_string());
    const Seed seed = seed_from(1000 + x);
    const Challenge c = Challenge::generate_instance(seed, track);
    const std::size_t n = track.num_items;
    ASSERT_EQ(c.weights.size(), n);
    ASSERT_EQ(c.values.size(), n);
    ASSERT_EQ(c.interaction_values.size(), n);
    std::uint32_t total_weight = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_GE(c.weights[i], 1u);
      EXPECT_LE(c.weights[i], 50u);
      EXPECT_LE(c.values[i], 100u);
      if (density == 100) EXPECT_GE(c.values[i], 1u);
      if (density == 0) EXPECT_EQ(c.values[i], 0u);
      total_weight += c.weights[i];
      ASSERT_EQ(c.interaction_values[i].size(), n);
      EXPECT_EQ(c.interaction_values[i][i], 0);
      for (std::size_t j = 0; j < n; ++j) {
        const std::int32_t v = c.interaction_values[i][j];
        EXPECT_EQ(v, c.interaction_values[j][i]);
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 100);
        if (density == 0) EXPECT_EQ(v, 0);
      }
    }
    EXPECT_EQ(c.max_weight, total_weight / 2);
    EXPECT_EQ(c.seed, seed);
  }
}

TEST(GenerateInstanceTest, DensityAbove100FaultsWhenThereAreItems) {
  for (const std::uint32_t density : {101u, 250u, 0xFFFFFFFFu}) {
    EXPECT_THAT(vemt_test::fault_message([&] {
                  (void)Challenge::generate_instance(counting_seed(), {2, density});
                }),
                StartsWith("probability is not in [0, 1]: "))
        << density;
  }
}

TEST(GenerateInstanceTest, AllocatesOncePerListAndOncePerRow) {
  if (!VEMT_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted in this build";
  for (const std::uint64_t n : {0u, 1u, 2u, 17u, 300u}) {
    const std::uint64_t before = vemt_test::g_allocations;
    const Challenge c = Challenge::generate_instance(seed_from(n), {n, 50});
    EXPECT_EQ(vemt_test::g_allocations - before, n == 0 ? 0 : n + 3) << n;
  }
}

// The list of rows is the first list whose byte size fails: 2^62 rows would take 2^62 times the
// size of a row record.
TEST(GenerateInstanceTest, UnrepresentableSizeFaults) {
  for (const std::uint64_t n : {std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
    EXPECT_EQ(vemt_test::fault_message([&] {
                (void)Challenge::generate_instance(counting_seed(), {n, 50});
              }),
              "capacity overflow")
        << n;
  }
}

// Each list is checked just before it is allocated: with 2^60 items the weights can be
// represented (the list of rows cannot), so their request reaches the allocator, which refuses
// it, before any capacity overflow.
TEST(GenerateInstanceTest, ARepresentableFirstListReachesTheAllocatorFirst) {
#if !VEMT_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "ThreadSanitizer's operator new ends the process when a request is refused";
#endif
  EXPECT_THROW((void)Challenge::generate_instance(counting_seed(), {std::uint64_t{1} << 60, 50}),
               std::bad_alloc);
}

}  // namespace
}  // namespace vemt_challenges::knapsack
