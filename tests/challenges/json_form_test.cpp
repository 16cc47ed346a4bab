/*
 * Checks the conversion between the JSON form of the knapsack records and the records themselves.
 * Small builders make JSON values, and challenge_json makes a correct two-item challenge in which
 * one field can be swapped, dropped or added, so a refusal case differs from a readable record in
 * one place. The readers return a result that holds either a record or an error, and the tests
 * compare whole records or whole error messages. The writer is checked by sending generated
 * challenges through text, the JSON parser and the reader again.
 */
#include "vemt_challenges/knapsack/json_form.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vemt_json/reader.hpp"

namespace vemt_challenges::knapsack {
namespace {

using vemt_json::Array;
using vemt_json::Member;
using vemt_json::Object;
using vemt_json::Value;

// Takes the members by value so that callers can hand over a temporary or a moved list without a
// copy of it here.
Value object(std::vector<Member> members) {
  return Value(Object::from_members(std::move(members)));
}
Value u(std::uint64_t n) {
  return Value(n);
}
// The signed twin of u, needed for negative numbers such as the -5 interaction and the values
// below a type's range.
Value i(std::int64_t n) {
  return Value(n);
}
Value text(const char* s) {
  return Value(std::string(s));
}

// Bytes 0 to 31 in order, two lower-case digits a byte, so a swapped or skipped byte shows at
// once. It must stay in step with counting_seed, which builds the same bytes as numbers.
constexpr const char* kCountingSeedHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Seed counting_seed() {
  Seed seed;
  for (std::size_t k = 0; k < seed.size(); ++k) seed[k] = static_cast<std::uint8_t>(k);
  return seed;
}

// A two-item challenge as JSON, with `field` replaced by `replacement` (or left out when the
// replacement is absent).
Value challenge_json(const std::string& field = "", std::optional<Value> replacement = {}) {
  // The record agrees with itself: two weights, two values, a symmetric 2 by 2 table with a zero
  // diagonal, and max_weight 3, which is half of 3 + 4 rounded down.
  std::vector<Member> members = {
      {"seed", text(kCountingSeedHex)},
      {"num_items", u(2)},
      {"weights", Value(Array{u(3), u(4)})},
      {"values", Value(Array{u(0), u(9)})},
      {"interaction_values", Value(Array{Value(Array{u(0), i(-5)}), Value(Array{i(-5), u(0)})})},
      {"max_weight", u(3)},
  };
  // The default field name is empty and matches no member, so the record stays whole. A name that
  // is not in the record, such as "colour", also removes nothing, and the push below then adds it
  // as an extra key.
  std::erase_if(members, [&](const Member& m) { return m.key == field; });
  // The replacement goes to the end, not to the old place, so a replaced seed comes after
  // max_weight. Reading therefore must not depend on the order of the keys.
  if (replacement) members.push_back({field, *replacement});
  return object(std::move(members));
}

// Gives a marker on success instead of asking a successful result for its error, so a case that is
// read unexpectedly fails as a plain text mismatch.
std::string error_of(const vemt::Result<Challenge>& result) {
  return result.ok() ? "<read>" : std::string(result.error().message());
}

TEST(ChallengeJsonTest, ReadsTheRecordsFields) {
  const vemt::Result<Challenge> read = challenge_from_json(challenge_json());
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read.value(), (Challenge{counting_seed(), 2, {3, 4}, {0, 9}, {{0, -5}, {-5, 0}}, 3}));

  // The second accepted form of a seed: an array of 32 numbers, here 0 to 31, which must give the
  // same seed as the hex text.
  Array bytes;
  for (std::uint64_t k = 0; k < 32; ++k) bytes.push_back(u(k));
  const vemt::Result<Challenge> from_bytes =
      challenge_from_json(challenge_json("seed", Value(bytes)));
  ASSERT_TRUE(from_bytes.ok()) << from_bytes.error().message();
  EXPECT_EQ(from_bytes.value().seed, counting_seed());
}

TEST(ChallengeJsonTest, WritesWhatItReadsBack) {
  // The track without items covers empty lists, the one with a single item a table that is only a
  // diagonal, and the 25-item one a record with many pairs.
  for (const Track track : {Track{0, 50}, Track{1, 50}, Track{25, 30}}) {
    const Challenge generated = Challenge::generate_instance(counting_seed(), track);
    const std::string json = challenge_to_json(generated);
    // rfind with position 0 can match at the start of the text alone, so this requires the seed to
    // be the first key and its digits to be lower case.
    EXPECT_EQ(json.rfind(std::string("{\"seed\":\"") + kCountingSeedHex + "\"", 0), 0u) << json;
    vemt_json::ParseResult parsed = vemt_json::parse_object(json);
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    const vemt::Result<Challenge> read = challenge_from_json(Value(std::move(parsed).value()));
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read.value(), generated) << track.to_string();
  }
}

TEST(ChallengeJsonTest, RefusesWrongShapes) {
  // The messages carry the path to the wrong element, such as weights[1] or
  // interaction_values[0][0]. Range cases sit one step outside the type: 4294967296 is 2^32, and
  // -2147483649 is one below the smallest signed 32-bit integer. A count given as 2.0 is refused
  // although it is whole. The one-element seed arrays fix the order of checks: 256 is reported as
  // a bad element, while 1 passes and the length is reported.
  const std::pair<Value, std::string> cases[] = {
      {Value(Array{}), "expected struct Challenge, found an array"},
      {text("x"), "expected struct Challenge, found a string"},
      {challenge_json("colour", u(1)),
       "struct Challenge: expected field identifier (seed, num_items, weights, values, "
       "interaction_values, max_weight), found key \"colour\""},
      {challenge_json("max_weight"), "struct Challenge: missing field max_weight"},
      {challenge_json("max_weight", u(1ull << 32)),
       "struct Challenge, field max_weight: 4294967296 is out of range for an unsigned 32-bit "
       "integer"},
      {challenge_json("num_items", Value(2.0)),
       "struct Challenge, field num_items: expected an unsigned 64-bit integer, found a "
       "fractional number"},
      {challenge_json("weights", Value(Array{u(3), i(-4)})),
       "struct Challenge, field weights[1]: -4 is out of range for an unsigned 32-bit integer"},
      {challenge_json("values", u(3)),
       "struct Challenge, field values: expected an array of an unsigned 32-bit integer, found "
       "an integer"},
      {challenge_json("interaction_values", Value(Array{Value(Array{i(-2147483649)})})),
       "struct Challenge, field interaction_values[0][0]: -2147483649 is out of range for a "
       "signed 32-bit integer"},
      {challenge_json("interaction_values", Value(Array{u(1)})),
       "struct Challenge, field interaction_values[0]: expected an array of a signed 32-bit "
       "integer, found an integer"},
      {challenge_json("seed", text("00")),
       "struct Challenge, field seed: a seed is 64 hex digits, found 2 characters"},
      {challenge_json("seed", Value(Array{u(1)})),
       "struct Challenge, field seed: expected 32 bytes, found 1"},
      {challenge_json("seed", Value(Array{u(256)})),
       "struct Challenge, field seed[0]: 256 is out of range for an integer from 0 to 255"},
      {challenge_json("seed", Value(true)),
       "struct Challenge, field seed: expected a text of 64 hex digits or an array of 32 bytes, "
       "found a boolean"},
  };
  for (const auto& [value, message] : cases) {
    EXPECT_EQ(error_of(challenge_from_json(value)), message);
  }
}

TEST(SeedHexTest, ReadsEitherCaseAndWritesLowerCase) {
  // The same digits as kCountingSeedHex with capital letters; both spellings must give one seed,
  // and writing it back gives lower case.
  const vemt::Result<Seed> seed =
      seed_from_hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  ASSERT_TRUE(seed.ok());
  EXPECT_EQ(seed.value(), counting_seed());
  EXPECT_EQ(seed_to_hex(counting_seed()), kCountingSeedHex);

  std::string bad = kCountingSeedHex;
  // Replaces the second digit of byte 20 (0x14) with the first letter after the hex digits.
  // Positions count characters from zero, so the message must say 41, not the byte number.
  bad[41] = 'g';
  const vemt::Result<Seed> refused = seed_from_hex(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "a seed is 64 hex digits, found 'g' at position 41");
}

TEST(TrackJsonTest, ReadsTheTextForm) {
  // The keys come in the opposite order to the fields of Track, so num_items must be matched by
  // name: the result is 3 items at density 5.
  const vemt::Result<Track> read = track_from_json(text("density=5,num_items=3"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), (Track{3, 5}));

  // An object is refused even though it has a proper track key, because a track in JSON is a
  // string.
  const vemt::Result<Track> refused = track_from_json(object({{"num_items", u(3)}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "expected a string of the form 'key=value,key=value', found an object");
}

TEST(SolutionDataJsonTest, ReadsItemsAndRefusesWrongShapes) {
  // The larger item comes first, so a reader that sorted the items would fail here.
  const vemt::Result<SolutionData> read =
      solution_data_from_json(object({{"items", Value(Array{u(2), u(0)})}}));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), (SolutionData{{2, 0}}));

  const std::pair<Value, std::string> cases[] = {
      {Value(Array{u(1)}), "expected struct SolutionData, found an array"},
      {object({}), "struct SolutionData: missing field items"},
      {object({{"items", Value(Array{})}, {"score", u(1)}}),
       "struct SolutionData: expected field identifier (items), found key \"score\""},
      {object({{"items", Value(Array{i(-1)})}}),
       "struct SolutionData, field items[0]: -1 is out of range for an unsigned 64-bit integer"},
  };
  // The refusal is asserted before error() is called, and the message printed on failure tells
  // which case was read by mistake.
  for (const auto& [value, message] : cases) {
    const vemt::Result<SolutionData> result = solution_data_from_json(value);
    ASSERT_FALSE(result.ok()) << message;
    EXPECT_EQ(result.error().message(), message);
  }
}

}  // namespace
}  // namespace vemt_challenges::knapsack
