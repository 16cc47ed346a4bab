/*
 * Checks the text form of a solution: base64 around a zlib stream around a binary record, which is
 * an item count followed by the items. The helpers record, zlib and base64 build the layers
 * without the encoder under test, so a text can be wrong in one chosen layer and the error must
 * name that layer. Other tests cover round trips, the item limit that the caller passes to the
 * decoder, how that limit follows from a challenge, and reading from a JSON value.
 */
#include "vemt_challenges/knapsack/solution_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vemt_challenges::knapsack {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// Independent writers of the three layers, for crafting texts that are wrong in one layer.
Bytes record(std::uint64_t count, const std::vector<std::uint64_t>& items) {
  // The count is a separate argument and is not checked against the items, which lets tests
  // declare more or fewer items than they write.
  Bytes bytes;
  for (const std::uint64_t word : [&] {
         std::vector<std::uint64_t> words{count};
         words.insert(words.end(), items.begin(), items.end());
         return words;
       }()) {
    // Lowest byte first: the count 2 becomes 02 followed by seven zero bytes. A record of n items
    // thus takes 8 + 8n bytes.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  return bytes;
}

Bytes zlib(const Bytes& bytes) {
  // The worst-case size is reserved first; compress then sets size to the bytes really written,
  // and the resize below cuts off the rest.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size())), Z_OK);
  out.resize(size);
  return out;
}

std::string base64(const Bytes& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i) group = group << 8 | (i < n ? bytes[at + i] : 0);
    // A group of n bytes gives n + 1 characters and is filled up with '='. The single byte 5 makes
    // the group 0x050000, whose first two 6-bit parts are 1 and 16, so the text is "BQ==".
    for (std::size_t k = 0; k < 4; ++k) text += k <= n ? alphabet[group >> (18 - 6 * k) & 63] : '=';
  }
  return text;
}

// No limit of its own: the cases below test the layers, the limit has its own test.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// Returns a marker for a text that decodes, so the same helper serves the refusals and the record
// that just meets the limit.
std::string error_of(std::string_view text, std::uint64_t max_items = kNoLimit) {
  const vemt::Result<Solution> decoded = decode_solution_text(text, max_items);
  return decoded.ok() ? "<decoded>" : std::string(decoded.error().message());
}

TEST(SolutionTextTest, RoundTrips) {
  std::vector<std::uint64_t> many;
  for (std::uint64_t i = 0; i < 5000; ++i) many.push_back(i * 7919 % 100003);
  // The cases include no items at all, a repeated item out of order, and the largest 64-bit
  // number. The text form must keep order and repeats, since the decoded solution is compared
  // whole.
  const Solution cases[] = {
      {}, {{0}}, {{3, 1, 3, 2}}, {{~std::uint64_t{0}, 0, 1ull << 40}}, {many}};
  for (const Solution& solution : cases) {
    const std::string text = encode_solution_text(solution);
    const vemt::Result<Solution> decoded = decode_solution_text(text, kNoLimit);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded.value(), solution);
    // Restricts the output to the base64 characters, so line breaks or a URL variant of the
    // alphabet would fail.
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
  }
}

TEST(SolutionTextTest, ReadsTheLayersItDocuments) {
  // A round trip alone would miss an error that the encoder and the decoder share; this text comes
  // from the independent writers.
  const vemt::Result<Solution> decoded =
      decode_solution_text(base64(zlib(record(2, {9, 4}))), kNoLimit);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded.value(), (Solution{{9, 4}}));
}

TEST(SolutionTextTest, NamesTheLayerThatIsWrong) {
  const std::string valid = base64(zlib(record(2, {9, 4})));
  Bytes stream_with_tail = zlib(record(1, {5}));
  stream_with_tail.push_back(0);
  Bytes cut_stream = zlib(record(1, {5}));
  // A zlib stream ends with a four-byte checksum, so the cut leaves the compressed data whole and
  // removes part of the checksum. The decoder must still report an early end.
  cut_stream.resize(cut_stream.size() - 3);
  Bytes long_record = record(2, {9, 4});
  long_record.push_back(1);

  // In "AB==" only the top two bits of B belong to the byte, and in "AAB=" only its top four; B
  // stands for 1, so a leftover bit is set and the text is not the one spelling of its bytes. The
  // count 2^61 matters because 2^61 * 8 wraps to 0 in 64 bits, so a size check by multiplication
  // would find no bytes missing.
  const std::pair<std::string, std::string> cases[] = {
      {valid.substr(0, valid.size() - 1), "not base64: its length"},
      {"AAA!", "not base64: character 33 at offset 3 is outside the alphabet"},
      {"AA=A", "not base64: character 61 at offset 2"},
      {"AB==", "not base64: stray bits before the padding"},
      {"AAB=", "not base64: stray bits before the padding"},
      {"", "not a zlib stream"},
      {base64({1, 2, 3, 4, 5, 6}), "not a zlib stream"},
      {base64(cut_stream), "not a zlib stream: the data ends before the stream does"},
      {base64(stream_with_tail), "trailing bytes after the zlib stream"},
      {base64(zlib({1, 2, 3})), "truncated record: 3 bytes, too few for the item count"},
      {base64(zlib(record(3, {1, 2}))), "truncated record: it declares 3 items but holds 2"},
      {base64(zlib(record(1ull << 61, {1}))), "truncated record: it declares 2305843009213693952"},
      {base64(zlib(long_record)), "trailing bytes after the 2 items of the record"},
  };
  for (const auto& [text, message] : cases) {
    // The cases hold just the telling part of a message, hence the substring match.
    EXPECT_THAT(error_of(text), HasSubstr(message)) << text;
  }
}

// A record that declares one item but expands to 16 MiB: decompression stops just past the
// declared size instead of inflating everything.
TEST(SolutionTextTest, StopsDecompressingPastTheDeclaredSize) {
  Bytes bomb = record(1, {7});
  // The declared record takes 16 bytes; the zeros after it compress to very little, so the text
  // stays small while its expansion is huge.
  bomb.resize(16 << 20, 0);
  EXPECT_EQ(error_of(base64(zlib(bomb))),
            "solution text: trailing bytes after the 1 items of the record");
}

// The limit holds for the declared count, whatever follows it: a record of exactly the limit
// reads, one item more is refused, and so is a huge declared count with hardly any data.
TEST(SolutionTextTest, RefusesARecordOfMoreItemsThanTheLimit) {
  // The limit is inclusive: 3 items pass a limit of 3.
  EXPECT_EQ(error_of(base64(zlib(record(3, {1, 2, 3}))), 3), "<decoded>");
  EXPECT_EQ(error_of(base64(zlib(record(4, {1, 2, 3, 4}))), 3),
            "solution text: it declares 4 items, more than the 3 allowed");
  // The record holds no items, yet the error is about the limit and not about truncation, so the
  // count is judged before the data behind it. That many items would take 1 GiB.
  EXPECT_EQ(error_of(base64(zlib(record(1ull << 27, {}))), 1000),
            "solution text: it declares 134217728 items, more than the 1000 allowed");
}

TEST(SolutionTextTest, LimitIsEightItemsPerChallengeItemAndSome) {
  // Sets the claimed count and the number of weights apart from each other, so that they can
  // disagree.
  const auto limit_of = [](std::uint64_t num_items, std::size_t weights) {
    Challenge challenge;
    challenge.num_items = num_items;
    challenge.weights.resize(weights);
    return solution_item_limit(challenge);
  };
  EXPECT_EQ(limit_of(0, 0), 1024u);
  // 8 * 100 + 1024 = 1824; the 1024 is what remains for a challenge without items.
  EXPECT_EQ(limit_of(100, 100), 1824u);
  // A challenge file that claims more items than it holds gets no larger limit.
  EXPECT_EQ(limit_of(std::uint64_t{1} << 60, 100), 1824u);
}

TEST(SolutionTextTest, ReadsOnlyTextFromJson) {
  const vemt::Result<Solution> read =
      solution_from_json(vemt_json::Value(encode_solution_text({{4, 2}})), kNoLimit);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), (Solution{{4, 2}}));

  // An array is refused as a whole, even an empty one, so a plain JSON list of items is no
  // substitute for the text.
  const vemt::Result<Solution> refused =
      solution_from_json(vemt_json::Value(vemt_json::Array{}), kNoLimit);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "expected base64 encoding of zlib-compressed binary serialisation of Solution, "
            "found an array");
}

}  // namespace
}  // namespace vemt_challenges::knapsack
