// The records between a call's child and its parent: read back in any pieces, and a stream
// that holds anything else is marked broken, never read past.
#include "call_records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

using vemt_challenges::knapsack::Solution;
using vemt_host::internal::RecordKind;
using vemt_host::internal::RecordReader;

// Builds byte streams of records and feeds them to a RecordReader, whose report is read after
// finish(). The stream built here holds two solutions, one of them empty, then a result with an
// error message, a refused size and extra bytes, and it must come back field by field. Hand-made
// streams, each wrong in one way, must instead leave the report marked broken.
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
  // Single bytes split every header and payload at every possible place, so the reader has to
  // carry partial records from one feed to the next.
  for (const char byte : stream) reader.feed(std::string_view(&byte, 1));
  reader.finish();
  const vemt_host::internal::ChildReport& report = reader.report();
  EXPECT_FALSE(report.broken);
  EXPECT_EQ(report.solutions, (std::vector<Solution>{{.items = {4, 1}}, {.items = {}}}));
  // The lines below dereference the result, so the test has to stop here if there is none.
  ASSERT_TRUE(report.result.has_value());
  EXPECT_EQ(report.result->fuel_remaining, 7);
  EXPECT_EQ(report.result->runtime_signature, 99u);
  EXPECT_EQ(report.result->memory, (vemt_host::MemoryCounters{1, 5, 3}));
  EXPECT_EQ(report.error_message, "failed");
  EXPECT_EQ(report.refused_bytes, 4096u);
  EXPECT_EQ(report.extra, "profile bytes");
}

// A header is one kind byte and a four-byte length in the machine's own byte order: header(2, 8)
// is 02 08 00 00 00 on a little-endian machine. The length is not tied to any payload, which lets
// cases claim a false one.
std::string header(std::uint8_t kind, std::uint32_t length) {
  std::string out(1, static_cast<char>(kind));
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  return out;
}

struct BrokenCase {
  const char* name;
  std::string stream;
};

void PrintTo(const BrokenCase& broken_case, std::ostream* out) {
  *out << broken_case.name;
}

class BrokenStreamTest : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenStreamTest, IsMarkedBroken) {
  RecordReader reader;
  reader.feed(GetParam().stream);
  // A record cut short looks like one still arriving until finish() says that no more bytes will
  // come.
  reader.finish();
  EXPECT_TRUE(reader.report().broken);
}

// A solution record that claims more items than its payload holds.
std::string overclaiming_solution() {
  // The header's length is truthful, so only the count is wrong: after its 8 bytes, 8 remain, far
  // short of five 8-byte items.
  std::string payload(16, '\0');
  const std::uint64_t count = 5;
  std::memcpy(payload.data(), &count, sizeof count);
  return header(1, static_cast<std::uint32_t>(payload.size())) + payload;
}

// The cut at 9 bytes keeps the 5-byte header and 4 bytes of payload. HugeLength announces
// 4294967295 bytes and supplies none, while ShortResult delivers its 8 bytes in full, too few for
// a result's fields.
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

}  // namespace
