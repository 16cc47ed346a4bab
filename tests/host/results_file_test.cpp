// The results file's description and reader, and texts made printable.
#include "vemt_host/results_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vemt_host/printable_text.hpp"

namespace {

using vemt_challenges::knapsack::Seed;
using vemt_challenges::knapsack::Track;
using vemt_host::BatchDescription;

// Writes batch descriptions as the first line of a results file, parses them back, and checks that
// nothing changes on the way, that two descriptions are compared setting by setting, and that
// edited or impossible ones are refused with an exact message. The tests begin with the one
// description built here and change a field of it or a few characters of its line. They parse
// under the file name f, which the refusals quote with the line number. The last test stands
// apart: it checks how control bytes and broken UTF-8 are made printable.
BatchDescription some_description() {
  BatchDescription description;
  description.vemt_version = "0.1.0";
  description.module_sha256 = std::string(64, 'a');
  description.build_json = R"({"pass":"p","compiler":"c"})";
  description.budget = 1234;
  description.timeout = std::chrono::milliseconds(1500);
  description.memory_limit = 1 << 20;
  description.solution_limits = {.solutions = 7, .items = 50, .items_per_item = 0};
  description.tracks = {Track{.num_items = 10, .density = 25}, Track{.num_items = 7, .density = 5}};
  description.seeds = {.base = Seed{9}, .count = 3, .listed = {}};
  description.shard = {1, 2};
  return description;
}

BatchDescription read_back(const BatchDescription& description) {
  const vemt::Result<vemt_host::ResultsFile> file =
      vemt_host::parse_results("f", vemt_host::description_line(description));
  EXPECT_TRUE(file) << file.error().message();
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and this
  // function must return one.
  EXPECT_TRUE(file.value().description.has_value());
  return *file.value().description;
}

// Every setting comes back as it was written, the hyperparameter bytes exactly, whatever they
// are: a file compares equal to the batch that would write it again.
TEST(ResultsFile, DescriptionReadsBackAsWritten) {
  // The third text is built with its length, 5, because a plain literal would end at the zero byte
  // after 'a'. The fourth is not valid UTF-8.
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>("{}"),
        std::optional<std::string>(std::string("a\0\x1B\xC2\x9B", 5)),
        std::optional<std::string>("\xFF\xFE not UTF-8")}) {
    BatchDescription description = some_description();
    description.hyperparameters = text;
    const BatchDescription back = read_back(description);
    EXPECT_EQ(back.hyperparameters, text);
    EXPECT_EQ(vemt_host::first_difference(back, description), std::nullopt);
    EXPECT_EQ(vemt_host::description_line(back), vemt_host::description_line(description));
  }
  BatchDescription listed = some_description();
  listed.seeds = {.base = std::nullopt, .count = 2, .listed = {Seed{1}, Seed{2}}};
  EXPECT_EQ(read_back(listed).instances().size(), 2u);  // shard 1/2 of 2 tracks x 2 seeds
}

TEST(ResultsFile, FirstDifferenceNamesTheSetting) {
  BatchDescription other = some_description();
  other.hyperparameters = "{}";
  other.budget = 99;
  // Both budget and hyperparameters differ here, so the one reported shows which of them is
  // compared first.
  const auto difference = vemt_host::first_difference(some_description(), other);
  ASSERT_TRUE(difference.has_value());
  EXPECT_EQ(difference->field, "hyperparameters");
  other = some_description();
  other.shard = {0, 2};
  EXPECT_EQ(vemt_host::first_difference(some_description(), other)->field, "shard");
  // With true as the third argument a different shard does not count, so 1/2 and 0/2 of one batch
  // compare equal.
  EXPECT_EQ(vemt_host::first_difference(some_description(), other, true), std::nullopt);
}

TEST(ResultsFile, RefusesAnEditedHyperparameterText) {
  BatchDescription description = some_description();
  description.hyperparameters = "{\"k\":1}";
  std::string line = vemt_host::description_line(description);
  // The text is a JSON string inside JSON, so its quotes are escaped: {\"k\":1} takes 9 characters
  // in the line. The digest recorded with it stays that of the old text.
  line.replace(line.find("{\\\"k\\\":1}"), 9, "{\\\"k\\\":2}");
  const vemt::Result<vemt_host::ResultsFile> file = vemt_host::parse_results("f", line);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "'f' line 1: its description's \"hyperparameters\" holds a text whose SHA-256 is not "
            "the one recorded");
}

TEST(ResultsFile, RefusesASeedCountNoBatchCouldHave) {
  BatchDescription description = some_description();
  description.seeds.count = std::uint64_t{1} << 60;
  const vemt::Result<vemt_host::ResultsFile> file =
      vemt_host::parse_results("f", vemt_host::description_line(description));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "'f' line 1: its description's \"seeds\" counts more than 2^32 seeds");
}

TEST(ResultsFile, RefusesSolutionLimitsWithoutTheirBounds) {
  std::string line = vemt_host::description_line(some_description());
  // The 18 characters cover the key with its quotes, the colon and the 0. The refusal asks for
  // whole numbers, and -1 does not pass as one.
  line.replace(line.find(R"("items_per_item":0)"), 18, R"("items_per_item":-1)");
  const vemt::Result<vemt_host::ResultsFile> file = vemt_host::parse_results("f", line);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "'f' line 1: its description's \"solution_limits\" needs the whole numbers "
            "\"solutions\", \"items\" and \"items_per_item\"");
}

TEST(PrintableText, EscapesWhatATerminalWouldObey) {
  // The C2 9B literal is split before 31m because a hex escape takes in as many hex digits as
  // follow it. Backslashes are doubled so that a text holding \x1b as four characters cannot pass
  // for an escaped byte.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, é and \xF0\x9F\x98\x80", "plain text, é and \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1B[2J\x07", "\\x1b[2J\\x07"},
      {"line\nnext\ttab\x7F", "line\\x0anext\\x09tab\\x7f"},
      {"\xC2\x9B"
       "31m",
       "\\xc2\\x9b31m"},
      {"\xFF\xC3", "\\xff\\xc3"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(vemt_host::printable_text(bytes), shown);
}

}  // namespace
