// `SeededRng`: the xoshiro256++ generator from which instance generation draws every number.
//
// The state is four 64-bit words s[0..3] that must never be all zero (the generator would then
// return zeros forever). A 32-byte seed is the state itself, read as four little-endian words;
// the all-zero seed is replaced by the expansion of the value 0. A single 64-bit value is
// expanded into a state with SplitMix64, which never yields four zero words.
//
// Every draw is fixed down to the bits it uses and the steps it consumes, so that anyone holding
// the same seed draws the same stream. The type is a standard uniform random bit generator.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "vemt_challenges/knapsack/mod.hpp"

namespace vemt_challenges::knapsack {

namespace internal {

// Fault raisers, kept out of line so that the draws stay small enough to inline.
[[noreturn]] void raise_empty_range_fault();
[[noreturn]] void raise_invalid_probability_fault(double p);

}  // namespace internal

class SeededRng {
 public:
  using result_type = std::uint64_t;

  [[nodiscard]] static constexpr SeededRng from_seed_bytes(const Seed& seed) noexcept {
    SeededRng rng;
    bool all_zero = true;
    for (int k = 0; k < 4; ++k) {
      rng.s[k] = load_le64(seed, 8 * k);
      all_zero = all_zero && rng.s[k] == 0;
    }
    return all_zero ? from_u64(0) : rng;
  }

  // SplitMix64: each output word is the mix of the next value of a Weyl sequence.
  [[nodiscard]] static constexpr SeededRng from_u64(std::uint64_t x) noexcept {
    SeededRng rng;
    for (int k = 0; k < 4; ++k) {
      std::uint64_t z = (x += 0x9e3779b97f4a7c15);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
      z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
      rng.s[k] = z ^ (z >> 31);
    }
    return rng;
  }

  static constexpr result_type min() noexcept { return 0; }
  static constexpr result_type max() noexcept { return std::numeric_limits<result_type>::max(); }
  constexpr result_type operator()() noexcept { return draw_u64(); }

  // One xoshiro256++ step.
  [[nodiscard]] constexpr std::uint64_t draw_u64() noexcept {
    const std::uint64_t result = rotl(s[0] + s[3], 23) + s[0];

    const std::uint64_t t = s[1] << 17;

    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];

    s[2] ^= t;

    s[3] = rotl(s[3], 45);

    return result;
  }

  // The upper 32 bits of one step; the lower bits are the weaker ones.
  [[nodiscard]] constexpr std::uint32_t draw_u32() noexcept {
    return static_cast<std::uint32_t>(draw_u64() >> 32);
  }

  // A uniform value in [low, high], by widening multiplication with rejection: a 32-bit draw v
  // is accepted when the low half of v * range is at most the zone (acceptance_zone), and then
  // gives low plus the high half. Rejected steps stay consumed.
  [[nodiscard]] constexpr std::uint32_t draw_inclusive_u32(std::uint32_t low, std::uint32_t high) {
    if (high < low) internal::raise_empty_range_fault();
    const std::uint32_t range = high - low + 1;
    if (range == 0) return draw_u32();
    const std::uint32_t zone = acceptance_zone(range);
    for (;;) {
      const std::uint64_t m = std::uint64_t{draw_u32()} * range;
      if (static_cast<std::uint32_t>(m) <= zone) return low + static_cast<std::uint32_t>(m >> 32);
    }
  }

  // The zone of draw_inclusive_u32 for a range of `range` values (at least one): range shifted
  // left until its top bit is set, minus one. It depends on the range alone.
  [[nodiscard]] static constexpr std::uint32_t acceptance_zone(std::uint32_t range) noexcept {
    return (range << std::countl_zero(range)) - 1;
  }

  // True with probability p. p = 1 takes no step; any other p in [0, 1) takes exactly one.
  [[nodiscard]] constexpr bool draw_bool(double p) {
    if (p == 1.0) return true;
    const std::uint64_t threshold = bernoulli_threshold(p);  // checks p before any step
    return draw_u64() < threshold;
  }

  // floor(p * 2^64) for p in [0, 1): a step below it counts as a success. The product is exact
  // (scaling by a power of two) and truncates toward zero. Faults on any other p, NaN included.
  [[nodiscard]] static constexpr std::uint64_t bernoulli_threshold(double p) {
    if (!(p >= 0.0 && p < 1.0)) internal::raise_invalid_probability_fault(p);
    return static_cast<std::uint64_t>(p * 18446744073709551616.0);
  }

  // The four state words, for tests and diagnostics.
  [[nodiscard]] constexpr const std::uint64_t* state() const noexcept { return s; }

  constexpr bool operator==(const SeededRng&) const = default;

 private:
  constexpr SeededRng() = default;

  static constexpr std::uint64_t rotl(const std::uint64_t x, int k) noexcept {
    return (x << k) | (x >> (64 - k));
  }

  static constexpr std::uint64_t load_le64(const Seed& seed, std::size_t offset) noexcept {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) word |= std::uint64_t{seed[offset + i]} << (8 * i);
    return word;
  }

  std::uint64_t s[4]{};
};

}  // namespace vemt_challenges::knapsack
