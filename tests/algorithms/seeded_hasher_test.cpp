/*
 * Checks how a seed becomes four 64-bit keys and how a hasher built from those keys behaves. The
 * first two tests cover seeded_hasher alone: where each seed byte lands, and that it reaches no
 * other key. The KeyedHash tests build on it, taking their keys from seeds, and compare hashes of
 * integers, texts and ranges with fixed numbers and with one another. The last one puts the hasher
 * into standard containers, where iteration order depends on it too.
 */
#include "vemt_algorithms/seeded_hasher.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vemt_algorithms/keyed_hash.hpp"

namespace vemt_algorithms {
namespace {

using vemt_challenges::knapsack::Seed;

// The keys expected from a seed with no bit set; the cases below XOR the seed's bits onto them.
constexpr HasherKeys kConstants = {0x452821e638d01377, 0xbe5466cf34e90c6c, 0xc0ac29b7c97c50dd,
                                   0x3f84d5b5b5470917};

// With one byte set and the rest zero, a difference in the keys can be traced to that byte's
// position.
Seed seed_with(std::size_t index, std::uint8_t byte) {
  Seed seed{};
  seed[index] = byte;
  return seed;
}

TEST(SeededHasherTest, KeysReadTheirGroupsBigEndian) {
  // Byte i belongs to key i / 8, and the first byte of a group is the most significant. Byte 7
  // therefore ends up in the lowest bits of key0 and byte 0 in the highest. Byte 26 is at place 2
  // of the last group, so its 0x01 is shifted left by 8·(7-2) = 40 bits.
  const std::pair<Seed, HasherKeys> cases[] = {
      {Seed{}, kConstants},
      {seed_with(7, 0x01),
       {kConstants.key0 ^ 1, kConstants.key1, kConstants.key2, kConstants.key3}},
      {seed_with(0, 0x80),
       {kConstants.key0 ^ (1ull << 63), kConstants.key1, kConstants.key2, kConstants.key3}},
      {seed_with(8, 0xFF),
       {kConstants.key0, kConstants.key1 ^ 0xFF00000000000000, kConstants.key2, kConstants.key3}},
      {seed_with(23, 0x5A),
       {kConstants.key0, kConstants.key1, kConstants.key2 ^ 0x5A, kConstants.key3}},
      {seed_with(26, 0x01),
       {kConstants.key0, kConstants.key1, kConstants.key2, kConstants.key3 ^ 0x0000010000000000}},
  };
  for (const auto& [seed, keys] : cases) EXPECT_EQ(seeded_hasher(seed), keys);
}

TEST(SeededHasherTest, EachKeyDependsOnItsOwnBytesOnly) {
  Seed seed;
  // Gives the bytes differing values, reduced modulo 256 (byte 7 is 264, stored as 8), so that
  // swapped or repeated bytes would not cancel out.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const HasherKeys base = seeded_hasher(seed);
  EXPECT_EQ(seeded_hasher(seed), base);
  for (std::size_t i = 0; i < seed.size(); ++i) {
    Seed changed = seed;
    // Flipping a bit changes the byte whatever it held.
    changed[i] ^= 0x10;
    const HasherKeys keys = seeded_hasher(changed);
    const std::uint64_t mine[] = {keys.key0, keys.key1, keys.key2, keys.key3};
    const std::uint64_t theirs[] = {base.key0, base.key1, base.key2, base.key3};
    for (std::size_t k = 0; k < 4; ++k) {
      // Tests both directions at once: the key that owns the byte must change and the other three
      // must not. Byte 19, for example, may alter key 2 alone.
      EXPECT_EQ(mine[k] != theirs[k], k == i / 8) << "byte " << i << " key " << k;
    }
  }
}

// Pinned outputs: a solver that keys its containers from the seed must see the same hashes on
// every machine and in every later build.
TEST(KeyedHashTest, OutputsArePinned) {
  // One hash is pinned for each kind of input: integers, a text and a range.
  const KeyedHash hash(seeded_hasher(Seed{}));
  EXPECT_EQ(hash(std::uint64_t{0}), 9938819590331866878u);
  EXPECT_EQ(hash(std::uint64_t{42}), 827974022113303141u);
  EXPECT_EQ(hash(std::string_view("knapsack")), 9651457407020104638u);
  EXPECT_EQ(hash(std::vector<std::uint64_t>{1, 2, 3}), 8525274184826632029u);
}

TEST(KeyedHashTest, DependsOnKeysAndDataOnly) {
  const KeyedHash a(seeded_hasher(Seed{}));
  const KeyedHash same(seeded_hasher(Seed{}));
  // Differs from the other two in the last seed byte, hence in key3 alone, which must be enough to
  // change the hashes.
  const KeyedHash other(seeded_hasher(seed_with(31, 1)));
  for (std::uint64_t x = 0; x < 100; ++x) {
    EXPECT_EQ(a(x), same(x));
    EXPECT_NE(a(x), other(x));
    EXPECT_NE(a(x), a(x + 1));
  }
  // The same number in any integer type of the same signedness.
  EXPECT_EQ(a(std::uint8_t{200}), a(std::uint64_t{200}));
  // A negative number must hash alike in both widths, so its sign has to survive widening.
  EXPECT_EQ(a(std::int16_t{-3}), a(std::int64_t{-3}));
  // Texts and ranges: trailing zero bytes and elements count.
  EXPECT_NE(a(std::string_view("ab")), a(std::string_view("ab\0", 3)));
  // Without the length in the hash, a range and the same range with a zero appended could
  // coincide.
  EXPECT_NE(a(std::vector<std::uint64_t>{7}), a(std::vector<std::uint64_t>{7, 0}));
  EXPECT_EQ(a(std::string("knapsack")), a(std::string_view("knapsack")));
}

TEST(KeyedHashTest, ServesAsTheHasherOfStandardContainers) {
  const KeyedHash hash(seeded_hasher(seed_with(3, 9)));
  // The hasher carries its keys as state, so the object itself is passed in; the 0 before it is
  // the minimum bucket count, which leaves the size to the library.
  std::unordered_set<std::uint64_t, KeyedHash> set(0, hash);
  std::unordered_map<std::string, int, KeyedHash> map(0, hash);
  for (std::uint64_t i = 0; i < 1000; ++i) {
    set.insert(i * i);
    map[std::to_string(i)] = static_cast<int>(i);
  }
  EXPECT_EQ(set.size(), 1000u);
  // The largest square inserted, 999².
  EXPECT_TRUE(set.contains(998001));
  EXPECT_EQ(map.at("123"), 123);

  // The same keys and insertions give the same iteration order.
  std::unordered_set<std::uint64_t, KeyedHash> twin(0, hash);
  for (std::uint64_t i = 0; i < 1000; ++i) twin.insert(i * i);
  // The three-iterator form of equal does not check the second length; it relies on twin having
  // received the same 1000 distinct squares.
  EXPECT_TRUE(std::equal(set.begin(), set.end(), twin.begin()));
}

}  // namespace
}  // namespace vemt_algorithms
