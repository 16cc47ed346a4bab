// The records between a call's child and its parent: read back in any pieces, and a stream
// that holds anything else is marked broken, never read past.
#include "call_records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>

namespace {

using vemt_challenges::knapsack::Solution;
using vemt_host::internal::RecordKind;
using vemt_host::internal::RecordReader;

// Five records joined with no separator, so a reader finds where one ends only from what the
// record says of itself. The second solution is empty, and the numbers differ from one another, so
// that a field read into another's place shows.
std::string well_formed_stream() {
  using namespace vemt_host::internal;
  return solution_record({.items = {4, 1}}) + solution_record({.items = {}}) +
         result_record({.fuel_remaining = 7,
                        .runtime_signature = 99,
                        .memory = {.current = 1, .total = 5, .peak = 3}},
                       std::string("failed")) +
         number_record(RecordKind::refused, 4096) + extra_record("profile bytes");
}

TEST(RecordReaderTest, ReadsRecordsFedByteByByte) {
  const std::string stream = well_formed_stream();
  RecordReader reader;
  // One byte per call splits every header and payload, so the reader has to keep an unfinished
  // record from one feed to the next.
  for (const char byte : stream) reader.feed(std::string_view(&byte, 1));
  reader.finish();
  const vemt_host::internal::ChildReport& report = reader.report();
  EXPECT_FALSE(report.broken);
  EXPECT_EQ(report.solutions, (std::vector<Solution>{{.items = {4, 1}}, {.items = {}}}));
  ASSERT_TRUE(report.result.has_value());
  EXPECT_EQ(report.result->fuel_remaining, 7);
  EXPECT_EQ(report.result->runtime_signature, 99u);
  // The braces fill current, total and peak, in that order.
  EXPECT_EQ(report.result->memory, (vemt_host::MemoryCounters{1, 5, 3}));
  EXPECT_EQ(report.error_message, "failed");
  EXPECT_EQ(report.refused_bytes, 4096u);
  EXPECT_EQ(report.extra, "profile bytes");
}

// Five bytes: the kind, then the length in the machine's own byte order. The length is written as
// given, so a caller can claim a payload that it never appends.
std::string header(std::uint8_t kind, std::uint32_t length) {
  std::string out(1, static_cast<char>(kind));
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  return out;
}

struct BrokenCase {
  const char* name;
  std::string stream;
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the struct's bytes.
void PrintTo(const BrokenCase& broken_case, std::ostream* out) {
  *out << broken_case.name;
}

class BrokenStreamTest : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenStreamTest, IsMarkedBroken) {
  RecordReader reader;
  reader.feed(GetParam().stream);
  // A record cut short looks like one still arriving until the reader is told that no more bytes
  // will come.
  reader.finish();
  EXPECT_TRUE(reader.report().broken);
}

// A solution record that claims more items than its payload holds.
std::string overclaiming_solution() {
  // The header's length is true and only the count lies: 16 bytes are the 8-byte count and room
  // for one 8-byte item, while the count says five.
  std::string payload(16, '\0');
  const std::uint64_t count = 5;
  std::memcpy(payload.data(), &count, sizeof count);
  return header(1, static_cast<std::uint32_t>(payload.size())) + payload;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BrokenStreamTest,
    testing::Values(BrokenCase{"UnknownKind", header(42, 0)},
                    BrokenCase{
                        "CutOffRecord",
                        vemt_host::internal::solution_record({.items = {1, 2}}).substr(0, 9)},
                    BrokenCase{"HugeLength", header(1, 0xffffffff)},
                    BrokenCase{"ShortResult", header(2, 8) + std::string(8, '\0')},
                    BrokenCase{"SolutionCountMismatch", overclaiming_solution()}),
    [](const testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

struct LimitCase {
  const char* name;
  vemt_host::SolutionLimits limits;
  std::string stream;
  std::size_t kept;                  // solutions read
  std::optional<bool> passed_items;  // the bound passed: items (true) or count (false)
  // Compared only when a bound was passed, so the cases that stay within theirs leave it out.
  std::uint64_t bound = 0;
};

void PrintTo(const LimitCase& limit_case, std::ostream* out) {
  *out << limit_case.name;
}

class SolutionLimitStreamTest : public testing::TestWithParam<LimitCase> {};

// Fed byte by byte, so that a solution's header is seen many times before its payload: each is
// counted once, and the first past a bound stops the reading without making the reader hold it.
TEST_P(SolutionLimitStreamTest, StopsAtTheFirstSolutionPastABound) {
  const LimitCase& param = GetParam();
  // The 10 is the challenge's number of items, by which items_per_item is multiplied. finish() is
  // not called, since one stream ends on purpose right after a header.
  RecordReader reader(vemt_host::internal::SolutionCounter(param.limits, 10));
  for (const char byte : param.stream) reader.feed(std::string_view(&byte, 1));
  const vemt_host::internal::ChildReport& report = reader.report();
  EXPECT_FALSE(report.broken);
  EXPECT_EQ(report.solutions.size(), param.kept);
  // Fatal on a mismatch, because the block below dereferences passed_items whenever the report has
  // a limit.
  ASSERT_EQ(report.passed_limit.has_value(), param.passed_items.has_value());
  if (report.passed_limit) {
    EXPECT_TRUE(reader.stopped());
    EXPECT_EQ(report.passed_limit->items, *param.passed_items);
    EXPECT_EQ(report.passed_limit->bound, param.bound);
  }
}

// Every item is index 1, repeated: the bounds are about how many items there are, not which.
std::string solutions(std::size_t count, std::size_t items) {
  std::string out;
  const Solution solution{.items = std::vector<std::uint64_t>(items, 1)};
  for (std::size_t i = 0; i < count; ++i) out += vemt_host::internal::solution_record(solution);
  return out;
}

// The header of a solution of 2^22 items, and nothing of its 32 MiB.
std::string header_of_a_huge_solution() {
  // 2^22 items of 8 bytes make 2^25, and the 8 more are the count in front of them.
  return header(1, (1u << 25) + 8);
}

// The first word is 1 for the bound on items and 0 for the one on solutions; the second is the
// bound itself. fixed_record fills the buffer and returns the length used.
std::string limit_record(std::uint64_t items, std::uint64_t bound) {
  const std::uint64_t words[] = {items, bound};
  char record[vemt_host::internal::kMaxFixedRecord];
  return std::string(
      record, vemt_host::internal::fixed_record(RecordKind::solution_limit, words, 2, record));
}

// Reaching a bound is not passing it: three solutions of two items meet both 3 and 6, and 4 + 2 *
// 10 = 24 admits four of six items. With a bound of 5, two solutions make 4 items and the third
// would make 6, so two are kept. In the last case one small solution breaks no default bound, so
// the limit reported can only come from the child's record.
INSTANTIATE_TEST_SUITE_P(
    Streams, SolutionLimitStreamTest,
    testing::Values(
        LimitCase{"WithinBothBounds",
                  {.solutions = 3, .items = 6, .items_per_item = 0},
                  solutions(3, 2),
                  3,
                  std::nullopt},
        LimitCase{"OneSolutionTooMany",
                  {.solutions = 3, .items = 100, .items_per_item = 0},
                  solutions(5, 2),
                  3,
                  false,
                  3},
        LimitCase{"ItemsPastTheBound",
                  {.solutions = 10, .items = 5, .items_per_item = 0},
                  solutions(3, 2),
                  2,
                  true,
                  5},
        // 4 + 2 per item of the challenge's 10 items.
        LimitCase{"ItemsBoundGrowsWithTheChallenge",
                  {.solutions = 10, .items = 4, .items_per_item = 2},
                  solutions(4, 6),
                  4,
                  std::nullopt},
        LimitCase{"HugeSolutionStopsAtItsHeader",
                  {},
                  solutions(1, 3) + header_of_a_huge_solution(),
                  1,
                  true,
                  (1u << 20) + 10240},
        LimitCase{
            "TheChildSaysItStoppedTheCall", {}, solutions(1, 1) + limit_record(0, 1), 1, false, 1}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
