// A deterministic keyed hash for solvers: built from `HasherKeys`, its output depends on the keys
// and the hashed data alone (never on addresses, the run or the machine), so a solver whose
// containers are keyed from the challenge seed iterates them in the same order on every run.
//
//   const vemt_algorithms::KeyedHash hash(vemt_algorithms::seeded_hasher(challenge.seed));
//   std::unordered_set<std::uint64_t, vemt_algorithms::KeyedHash> chosen(0, hash);
//
// The keys are derived from a public seed, so this hash offers no protection against inputs
// crafted to collide; it is for reproducibility, not for defence.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <string_view>

#include "vemt_algorithms/seeded_hasher.hpp"

namespace vemt_algorithms {

// Absorbs 64-bit words one at a time; `finish` gives the hash of everything written so far.
class KeyedHashState {
 public:
  explicit constexpr KeyedHashState(const HasherKeys& keys) noexcept
      : accumulator_(keys.key0),
        multiplier_(keys.key1 | 1),  // odd, so that no key makes every product zero
        increment_(keys.key2),
        finish_key_(keys.key3) {}

  constexpr void write_u64(std::uint64_t word) noexcept {
    accumulator_ = folded_multiply(accumulator_ ^ word, multiplier_) + increment_;
  }

  // Bytes as little-endian words, the last one padded with zeros, then the length, so that
  // texts differing only in trailing zero bytes hash differently.
  constexpr void write_bytes(std::string_view bytes) noexcept {
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) write_u64(load_le(bytes, at, 8));
    if (at < bytes.size()) write_u64(load_le(bytes, at, bytes.size() - at));
    write_u64(bytes.size());
  }

  // The accumulator through a bijective finaliser, so that every input bit reaches every output
  // bit.
  [[nodiscard]] constexpr std::uint64_t finish() const noexcept {
    std::uint64_t z = accumulator_ ^ finish_key_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }

 private:
  // Both halves of the 128-bit product, folded into one word.
  static constexpr std::uint64_t folded_multiply(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }

  static constexpr std::uint64_t load_le(std::string_view bytes, std::size_t at,
                                         std::size_t count) noexcept {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i) {
      word |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    return word;
  }

  std::uint64_t accumulator_;
  std::uint64_t multiplier_;
  std::uint64_t increment_;
  std::uint64_t finish_key_;
};

// The hasher of standard unordered containers: integers (by value, so the same number hashes
// the same in any integer type of the same signedness), texts, and contiguous ranges of
// integers (element by element, then the count).
class KeyedHash {
 public:
  explicit constexpr KeyedHash(const HasherKeys& keys) noexcept : keys_(keys) {}

  template <std::integral Integer>
  [[nodiscard]] constexpr std::size_t operator()(Integer value) const noexcept {
    KeyedHashState state(keys_);
    state.write_u64(static_cast<std::uint64_t>(value));
    return static_cast<std::size_t>(state.finish());
  }

  [[nodiscard]] constexpr std::size_t operator()(std::string_view text) const noexcept {
    KeyedHashState state(keys_);
    state.write_bytes(text);
    return static_cast<std::size_t>(state.finish());
  }

  template <std::ranges::contiguous_range Range>
  requires std::integral<std::ranges::range_value_t<Range>> &&
      (!std::convertible_to<const Range&, std::string_view>) [[nodiscard]] constexpr std::size_t
      operator()(const Range& range) const noexcept {
    KeyedHashState state(keys_);
    for (const auto element : range) state.write_u64(static_cast<std::uint64_t>(element));
    state.write_u64(static_cast<std::uint64_t>(std::ranges::size(range)));
    return static_cast<std::size_t>(state.finish());
  }

 private:
  HasherKeys keys_;
};

}  // namespace vemt_algorithms
