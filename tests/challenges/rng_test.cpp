/*
 * Pins the generator to exact numbers, since an instance made from a seed can be repeated only if
 * seeding, stepping and rejection stay the same. Known states and outputs fix the seeding and the
 * first steps. Most other tests copy the generator to a twin, draw from one through the method
 * under test and from the other by plain steps, and compare the two, which checks the number of
 * steps used as well as the value returned.
 */
#include "vemt_challenges/knapsack/rng.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "fault_capture.hpp"

namespace vemt_challenges::knapsack {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

Seed counting_seed() {
  Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return seed;
}

// Copies the four state words into an array, which the matchers can compare element by element.
std::array<std::uint64_t, 4> state_of(const SeededRng& rng) {
  return {rng.state()[0], rng.state()[1], rng.state()[2], rng.state()[3]};
}

// Meeting this standard concept lets the generator be passed to the standard library's
// distributions and shuffles.
static_assert(std::uniform_random_bit_generator<SeededRng>);
// Seeding and stepping work at compile time.
static_assert([] {
  // Gives the same number that SplitMixExpansionOfZero expects at run time, so the two ways of
  // evaluating must agree.
  SeededRng rng = SeededRng::from_u64(0);
  return rng.draw_u64();
}() == 0x53175D61490B23DF);

TEST(SeededRngTest, SeedBytesAreTheStateInLittleEndianWords) {
  SeededRng rng = SeededRng::from_seed_bytes(counting_seed());
  // The first byte is the lowest: bytes 00 to 07 become 0x0706050403020100. Reading them in the
  // machine's own order would give other instances on a big-endian machine.
  EXPECT_THAT(state_of(rng), ElementsAreArray({0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull,
                                               0x1716151413121110ull, 0x1F1E1D1C1B1A1918ull}));
  const std::uint64_t expected[] = {0x171513110F151311, 0xA2209F1D9C1E9D1B, 0xE0D100F0A090C0B0};
  for (const std::uint64_t step : expected) EXPECT_EQ(rng.draw_u64(), step);
}

TEST(SeededRngTest, SplitMixExpansionOfZero) {
  SeededRng rng = SeededRng::from_u64(0);
  // The number is expanded into four words, so even 0 gives a state that is not zero.
  EXPECT_THAT(state_of(rng), ElementsAreArray({0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull,
                                               0x06C45D188009454Full, 0xF88BB8A8724C81ECull}));
  EXPECT_EQ(SeededRng::from_seed_bytes(Seed{}), rng);
  EXPECT_EQ(rng.draw_u64(), 0x53175D61490B23DFu);
}

TEST(SeededRngTest, U32IsTheUpperHalfOfOneStep) {
  SeededRng rng = SeededRng::from_seed_bytes(counting_seed());
  SeededRng twin = rng;
  // The step is 0x171513110F151311, as in the first test, and its upper 32 bits are 0x17151311.
  EXPECT_EQ(rng.draw_u32(), 0x17151311u);
  (void)twin.draw_u64();
  EXPECT_EQ(rng, twin);
}

TEST(SeededRngTest, InclusiveDrawsFromTheCountingSeed) {
  SeededRng rng = SeededRng::from_seed_bytes(counting_seed());
  // The first value fits scaling the upper half to the 50 values: 0x17151311 * 50 / 2^32 is about
  // 4.5, so the offset is 4 and the result 1 + 4 = 5. These draws also head the weights of an
  // instance generated from this seed.
  for (const std::uint32_t expected : {5u, 32u, 48u, 49u, 33u}) {
    EXPECT_EQ(rng.draw_inclusive_u32(1, 50), expected);
  }
}

// With a range of one value the zone is 0x7FFFFFFF: every step whose upper half is above it is
// rejected, and consumed.
TEST(SeededRngTest, SingleValueRangeConsumesRejectedSteps) {
  SeededRng rng = SeededRng::from_u64(7);
  SeededRng twin = rng;
  int rejections = 0;
  for (int draw = 0; draw < 200; ++draw) {
    // The value is 7 whatever the steps were, so only the state comparison below can show how many
    // were used.
    EXPECT_EQ(rng.draw_inclusive_u32(7, 7), 7u);
    while (twin.draw_u32() > 0x7FFFFFFF) ++rejections;
    ASSERT_EQ(rng, twin) << "after draw " << draw;
  }
  // Without at least one rejection the loop above would not have tested the rejecting path.
  EXPECT_GT(rejections, 0);
}

TEST(SeededRngTest, FullRangeTakesExactlyOneStep) {
  SeededRng rng = SeededRng::from_seed_bytes(counting_seed());
  SeededRng twin = rng;
  for (int draw = 0; draw < 100; ++draw) {
    // The range holds 2^32 values, a count that wraps to 0 in 32 bits, so it needs its own
    // handling: the raw draw is the result.
    EXPECT_EQ(rng.draw_inclusive_u32(0, 0xFFFFFFFF), twin.draw_u32());
    ASSERT_EQ(rng, twin);
  }
}

TEST(SeededRngTest, InclusiveDrawsStayInRange) {
  SeededRng rng = SeededRng::from_u64(42);
  // The last range ends at the largest 32-bit value, where an overflow in adding the offset to the
  // low end would show.
  const std::array<std::pair<std::uint32_t, std::uint32_t>, 4> ranges = {
      {{1, 50}, {1, 100}, {0, 1}, {0xFFFFFFF0, 0xFFFFFFFF}}};
  for (const auto& [low, high] : ranges) {
    for (int draw = 0; draw < 1000; ++draw) {
      const std::uint32_t v = rng.draw_inclusive_u32(low, high);
      ASSERT_GE(v, low);
      ASSERT_LE(v, high);
    }
  }
}

TEST(SeededRngTest, EmptyRangeFaults) {
  SeededRng rng = SeededRng::from_u64(0);
  EXPECT_EQ(vemt_test::fault_message([&] { (void)rng.draw_inclusive_u32(5, 4); }),
            "cannot sample empty range");
}

TEST(SeededRngTest, BernoulliThresholdsOfPercentages) {
  // A threshold is the probability times 2^64: 0.25 gives 0x4000000000000000. The low bits of 0.1
  // are zero because a double holds 53 significant bits. 100 percent is not listed, as 2^64 does
  // not fit in 64 bits.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {0, 0},
      {1, 0x028F5C28F5C28F60},
      {10, 0x1999999999999A00},
      {25, 0x4000000000000000},
      {50, 0x8000000000000000},
      {99, 0xFD70A3D70A3D7000},
  };
  for (const auto& [percent, threshold] : cases) {
    EXPECT_EQ(SeededRng::bernoulli_threshold(static_cast<double>(percent) / 100.0), threshold)
        << percent;
  }
}

// The difference shifts the draws that follow: at density 100 a trial uses up nothing, while at
// density 0 it still costs a step.
TEST(SeededRngTest, CertainTrialTakesNoStepAndImpossibleTrialTakesOne) {
  SeededRng rng = SeededRng::from_seed_bytes(counting_seed());
  const SeededRng fresh = rng;
  EXPECT_TRUE(rng.draw_bool(1.0));
  EXPECT_EQ(rng, fresh);

  SeededRng twin = rng;
  EXPECT_FALSE(rng.draw_bool(0.0));
  (void)twin.draw_u64();
  EXPECT_EQ(rng, twin);
}

TEST(SeededRngTest, TrialIsAStepBelowTheThreshold) {
  SeededRng rng = SeededRng::from_u64(3);
  SeededRng twin = rng;
  for (int trial = 0; trial < 1000; ++trial) {
    ASSERT_EQ(rng.draw_bool(0.25), twin.draw_u64() < 0x4000000000000000u);
  }
}

TEST(SeededRngTest, InvalidProbabilityFaultsBeforeAnyStep) {
  // nextafter gives the smallest double above 1, so the upper bound is exact, and NaN must be
  // caught although it compares false with both bounds.
  for (const double p : {1.01, -0.5, std::nextafter(1.0, 2.0), std::nan(""),
                         std::numeric_limits<double>::infinity()}) {
    SeededRng rng = SeededRng::from_u64(0);
    const SeededRng fresh = rng;
    EXPECT_THAT(vemt_test::fault_message([&] { (void)rng.draw_bool(p); }),
                StartsWith("probability is not in [0, 1]: "))
        << p;
    EXPECT_EQ(rng, fresh);
  }
  SeededRng rng = SeededRng::from_u64(0);
  EXPECT_EQ(vemt_test::fault_message([&] { (void)rng.draw_bool(1.01); }),
            "probability is not in [0, 1]: 1.01");
  // The message needs all these digits, since a shorter form would print as 1 and seem to be in
  // range.
  EXPECT_EQ(vemt_test::fault_message([&] { (void)rng.draw_bool(std::nextafter(1.0, 2.0)); }),
            "probability is not in [0, 1]: 1.0000000000000002");
}

}  // namespace
}  // namespace vemt_challenges::knapsack
