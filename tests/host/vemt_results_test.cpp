// Results files as the commands combine them: verify needs nothing but the module and the file
// and confirms the whole batch; merge and --resume refuse what is not one batch; texts that a
// module hands over cannot break a file or a terminal.
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "results_lines.hpp"
#include "vemt_json/reader.hpp"
#include "vemt_process.hpp"

namespace {

using testing::HasSubstr;
using vemt_test::in_scratch;
using vemt_test::joined;
using vemt_test::lines_of;
using vemt_test::Outcome;
using vemt_test::run_vemt;
using vemt_test::slurp;
using vemt_test::write_file;

// The build supplies the paths. Most cases use the first module; the second serves only as a
// different one. The third ends its calls with an error text made of its hyperparameters, and the
// fourth takes from its hyperparameters how a call ends.
const std::string kShipped = VEMT_MODULE_PATH;
const std::string kGreedy = VEMT_GREEDY_MODULE_PATH;
const std::string kEchoing = VEMT_ECHOING_MODULE_PATH;
const std::string kEnding = VEMT_ENDING_MODULE_PATH;

// Six instances: two tracks, three seeds, with settings that change the shipped module's fuel
// (the hyperparameters "{}" unless `extra` gives others).
std::vector<std::string> small_batch(const std::string& module, const std::string& out,
                                     std::vector<std::string> extra = {}) {
  // Files of separate runs are compared byte for byte in these tests, which measured times would
  // upset; hence --no-timing.
  std::vector<std::string> args{"batch",
                                module,
                                "--track",
                                "num_items=10,density=25",
                                "--track",
                                "num_items=20,density=50",
                                "--seeds",
                                "3",
                                "--timeout",
                                "30",
                                "--memory-limit",
                                "100000000",
                                "--no-timing",
                                "--out",
                                out};
  // The default is added only when `extra` does not bring its own, so the option is given once.
  // The other extras simply follow the base list: a further --track adds a third track to the two
  // above.
  if (std::find(extra.begin(), extra.end(), "--hyperparameters") == extra.end()) {
    args.insert(args.end(), {"--hyperparameters", "{}"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The file of `small_batch(module, ..., extra)`, run once per argument list.
std::string batch_file(const std::string& module, const std::vector<std::string>& extra = {}) {
  // The counter gives each run a path of its own, so no run finds the output of an earlier one.
  // Callers get the text and copy it to whatever path their case needs.
  static int runs = 0;
  const std::string path = in_scratch("results_" + std::to_string(++runs) + ".jsonl");
  const Outcome run = run_vemt(small_batch(module, path, extra));
  EXPECT_EQ(run.status, 0) << run.err;
  return slurp(path);
}

const std::string& shipped_file() {
  static const std::string text = batch_file(kShipped);
  return text;
}

// Each call overwrites the same file, and the last text stays there afterwards;
// `AFileWithoutThemHasTheDefaults` merges it from that path.
Outcome verify(const std::string& text, std::vector<std::string> extra = {}) {
  const std::string path = in_scratch("to_verify.jsonl");
  write_file(path, text);
  std::vector<std::string> args{"verify", kShipped, path};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_vemt(args);
}

TEST(VemtVerify, NeedsOnlyTheModuleAndTheFile) {
  const Outcome run = verify(shipped_file());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The timeout is the 30 seconds of `small_batch` in nanoseconds, and the digest is that of its
  // default hyperparameters "{}", so changing either there changes this text. No --fuel is passed,
  // so the budget is vemt's default.
  EXPECT_THAT(run.out, HasSubstr("settings: budget 1000000000000, hyperparameters SHA-256 "
                                 "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"
                                 ", timeout 30000000000 ns, memory limit 100000000 B"));
  EXPECT_THAT(run.out, testing::EndsWith("confirmed 6 instances\n"));
}

// `edit` is a plain function pointer, so the lambdas given for it cannot capture. It takes the
// lines by value and returns the changed copy, which leaves the shared file as it was.
struct BrokenFile {
  const char* name;
  std::vector<std::string> (*edit)(std::vector<std::string> lines);  // line 0: the description
  const char* reported;
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const BrokenFile& broken, std::ostream* out) {
  *out << broken.name;
}

class VemtVerifyBrokenFile : public testing::TestWithParam<BrokenFile> {};

TEST_P(VemtVerifyBrokenFile, IsReportedWithStatusOne) {
  const Outcome run = verify(joined(GetParam().edit(lines_of(shipped_file()))));
  // Status 1 is for a file that was read but not confirmed, with the findings on standard output.
  // A file that is refused outright gives status 2 and a message on standard error, as in
  // `RefusesAFileWithoutDescription`.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr(GetParam().reported));
}

// Swaps the "index" members of two lines.
std::vector<std::string> reindexed(std::vector<std::string> lines) {
  // The replacement covers as many characters as the old member has without looking at them, so
  // `from` must be the index the line really begins with.
  const auto renumber = [](std::string& line, int from, int to) {
    const std::string key = "{\"index\":" + std::to_string(from) + ",";
    line.replace(0, key.size(), "{\"index\":" + std::to_string(to) + ",");
  };
  // Each index still occurs once after the swap, so counting instances finds nothing wrong. Only
  // the seed gives it away: the third line of the file now claims instance 2 but carries the seed
  // of instance 1.
  renumber(lines[2], 1, 2);
  renumber(lines[3], 2, 1);
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VemtVerifyBrokenFile,
    testing::Values(BrokenFile{"Cut",
                               [](std::vector<std::string> lines) {
                                 lines.back().resize(lines.back().size() / 2);
                                 return lines;
                               },
                               "line 7 is cut short"},
                    BrokenFile{"Subset",
                               [](std::vector<std::string> lines) {
                                 // The expected text ends in a space after the 2, so a longer list
                                 // of missing instances would not match it.
                                 lines.erase(lines.begin() + 3);
                                 return lines;
                               },
                               "missing 1 of 6 instances: 2 "},
                    BrokenFile{"Tail",
                               [](std::vector<std::string> lines) {
                                 // Keeps the description and instances 0 to 3. No later line
                                 // reveals the loss, so verify has to know from the description
                                 // that there should be six.
                                 lines.resize(5);
                                 return lines;
                               },
                               "missing 2 of 6 instances: 4, 5 "},
                    BrokenFile{"Duplicated",
                               [](std::vector<std::string> lines) {
                                 lines.push_back(lines[2]);
                                 return lines;
                               },
                               "line 8: instance 1 again (also on line 3)"},
                    BrokenFile{"Reindexed", reindexed,
                               "line 3: instance 2 has another seed than the batch derives for it"},
                    BrokenFile{"Edited",
                               [](std::vector<std::string> lines) {
                                 // The key with its quotes and colon is 12 characters long, so
                                 // `at` is the first digit of the value. A 9 becomes 8 and any
                                 // other digit goes up by one, for instance 3 to 4: the line stays
                                 // valid JSON of the same length and only the number is wrong.
                                 const std::size_t at = lines[4].find("\"fuel_used\":") + 12;
                                 lines[4][at] = lines[4][at] == '9'
                                                    ? '8'
                                                    : static_cast<char>(lines[4][at] + 1);
                                 return lines;
                               },
                               "instance 3: fuel_used: recorded "}),
    [](const testing::TestParamInfo<BrokenFile>& info) { return info.param.name; });

TEST(VemtVerify, PartialConfirmsTheLinesPresent) {
  std::vector<std::string> lines = lines_of(shipped_file());
  // Removes instances 1, 2 and 3, leaving 0, 4 and 5: with --partial a gap in the middle is
  // accepted, and the lines present are still checked.
  lines.erase(lines.begin() + 2, lines.begin() + 5);
  const Outcome run = verify(joined(lines), {"--partial"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("batch: 3 of the 6 instances of the batch (2 tracks x 3 seeds) "
                                 "present once, seeds and tracks as derived (--partial)\n"));
  EXPECT_THAT(run.out, testing::EndsWith("confirmed 3 instances\n"));
}

TEST(VemtVerify, RefusesAFileWithoutDescription) {
  std::vector<std::string> lines = lines_of(shipped_file());
  lines.erase(lines.begin());
  const Outcome run = verify(joined(lines));
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("does not describe its batch (it was written by an older vemt)"));
}

// `extra` holds the arguments that set the batch apart from the plain `small_batch`, and `field`
// is the member of the description that the refusal must name.
struct OtherBatch {
  const char* name;
  std::string module;
  std::vector<std::string> extra;
  const char* field;
};

void PrintTo(const OtherBatch& other, std::ostream* out) {
  *out << other.name;
}

class VemtCombineOtherBatch : public testing::TestWithParam<OtherBatch> {};

// Shard 1/2 of another batch does not merge with shard 0/2 of this one.
TEST_P(VemtCombineOtherBatch, MergeRefusesItNamingTheSetting) {
  const std::string first = in_scratch("shard_a.jsonl");
  const std::string second = in_scratch("shard_b.jsonl");
  write_file(first, batch_file(kShipped, {"--shard", "0/2"}));
  std::vector<std::string> extra = GetParam().extra;
  // The shards are complementary, so the setting under test is the only reason for the merge to
  // fail.
  extra.insert(extra.end(), {"--shard", "1/2"});
  write_file(second, batch_file(GetParam().module, extra));
  const Outcome run = run_vemt({"merge", first, second});
  EXPECT_EQ(run.status, 2) << run.err;
  // Nothing may be written before the descriptions have been compared.
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("is not a shard of the batch of '" + first + "': its \"" +
                                 GetParam().field + "\" is "));
}

TEST_P(VemtCombineOtherBatch, ResumeRefusesItNamingTheSetting) {
  const std::string path = in_scratch("resumed.jsonl");
  std::vector<std::string> lines = lines_of(batch_file(GetParam().module, GetParam().extra));
  // Leaves the description and two instances, as an interrupted batch would. With matching
  // settings --resume could go on from here, so the refusal comes from the setting alone.
  lines.resize(3);
  write_file(path, joined(lines));
  const Outcome run = run_vemt(small_batch(kShipped, path, {"--resume"}));
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_THAT(run.err, HasSubstr("' is of another batch: its \"" + std::string(GetParam().field) +
                                 "\" is "));
  // A refused resume must leave the other batch's results as they were.
  EXPECT_EQ(slurp(path), joined(lines));
}

// Each case departs from the plain batch in one setting only, so the field named in the message is
// unambiguous. A new case should do the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, VemtCombineOtherBatch,
    testing::Values(
        OtherBatch{"Module", kGreedy, {}, "module"},
        OtherBatch{"Budget", kShipped, {"--fuel", "5000"}, "budget"},
        OtherBatch{"Seeds", kShipped, {"--base-seed", std::string(64, '1')}, "seeds"},
        OtherBatch{"Track", kShipped, {"--track", "num_items=5,density=5"}, "tracks"},
        OtherBatch{
            "Hyperparameters", kShipped, {"--hyperparameters", "{\"other\":1}"}, "hyperparameters"},
        OtherBatch{"SolutionLimits", kShipped, {"--max-solutions", "7"}, "solution_limits"}),
    [](const testing::TestParamInfo<OtherBatch>& info) { return info.param.name; });

// A call that passes a solution limit is a line like any other: the batch goes on, the file
// records the limits, and verify re-runs with them.
TEST(VemtSolutionLimits, EndLinesOfTheirOwnThatVerifyConfirms) {
  const std::string path = in_scratch("solution_limits.jsonl");
  const Outcome batch = run_vemt({"batch", kEnding, "--track", "num_items=3,density=50", "--seeds",
                                  "3", "--hyperparameters", "solutions:20:1", "--max-solutions",
                                  "5", "--no-timing", "--out", path});
  ASSERT_EQ(batch.status, 0) << batch.err;
  const std::vector<std::string> lines = lines_of(slurp(path));
  // One description and one line for each of the three seeds on the single track. The check is
  // fatal because the lines are indexed below.
  ASSERT_EQ(lines.size(), 4u);
  // Only the first limit was given on the command line; the other two are recorded with their
  // defaults.
  EXPECT_THAT(lines[0], HasSubstr(R"("solution_limits":{"solutions":5,"items":1048576,)"
                                  R"("items_per_item":1024})"));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], HasSubstr(R"("outcome":"solution_limit",)"));
    const vemt_json::ParseResult line = vemt_json::parse_object(lines[i]);
    ASSERT_TRUE(line.ok()) << lines[i];
    // The line keeps the solutions up to the limit, exactly five, and not just the outcome.
    EXPECT_EQ(line.value().find("solutions")->as_array()->size(), 5u) << lines[i];
  }
  // No --max-solutions here: verify must take the limit from the file, or the calls would end
  // differently from what was recorded.
  const Outcome verified = run_vemt({"verify", kEnding, path});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("solutions at most 5 holding at most 1048576 items + 1024 "
                                      "per item\n"));
}

// A file written before the limits were recorded is read with the defaults, which its calls
// never passed: verify confirms it and merge takes it.
TEST(VemtSolutionLimits, AFileWithoutThemHasTheDefaults) {
  std::vector<std::string> lines = lines_of(shipped_file());
  // The trailing comma belongs to the erased text so that the description remains valid JSON. The
  // member must match what vemt writes character for character, and the check below stops the test
  // if it does not.
  const std::string member =
      R"("solution_limits":{"solutions":100000,"items":1048576,"items_per_item":1024},)";
  const std::size_t at = lines[0].find(member);
  ASSERT_NE(at, std::string::npos) << lines[0];
  lines[0].erase(at, member.size());
  const Outcome run = verify(joined(lines));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("solutions at most 100000 holding"));
  // This is the edited file, left at that path by `verify` above.
  const Outcome merged = run_vemt({"merge", in_scratch("to_verify.jsonl")});
  EXPECT_EQ(merged.status, 0) << merged.err;
  // The merge writes the defaults out, so its result equals the file that had the member from the
  // start.
  EXPECT_EQ(merged.out, shipped_file());
}

// Every command that reads a results file reads it under --max-input-bytes.
TEST(VemtResultsInput, EveryReaderRefusesAFileAboveTheLimit) {
  const std::string path = in_scratch("bounded.jsonl");
  write_file(path, shipped_file());
  const std::string refusal = "vemt: '" + path + "' holds " +
                              std::to_string(shipped_file().size()) +
                              " bytes, more than the 100 a results file may hold "
                              "(--max-input-bytes N allows more)\n";
  // The batch with --resume is in the list because it reads its own output file before going on.
  // It is also the command that could damage the file, which the comparison after the loop rules
  // out.
  const std::vector<std::vector<std::string>> commands = {
      {"verify", kShipped, path},
      {"merge", path},
      {"report", path},
      {"compare", path, path},
      small_batch(kShipped, path, {"--resume"}),
  };
  // The arguments are copied for each round because the limit is appended to them.
  for (std::vector<std::string> args : commands) {
    args.insert(args.end(), {"--max-input-bytes", "100"});
    const Outcome run = run_vemt(args);
    EXPECT_EQ(run.status, 2) << args[0] << ": " << run.err;
    EXPECT_THAT(run.err, testing::StartsWith(refusal)) << args[0];
  }
  EXPECT_EQ(slurp(path), shipped_file());
}

// A batch killed while it wrote its description left nothing to keep: resuming starts over.
TEST(VemtResume, StartsOverAFileCutInItsDescription) {
  const std::string path = in_scratch("cut_description.jsonl");
  // Forty characters end inside the description, so the file has no complete line.
  write_file(path, shipped_file().substr(0, 40));
  const Outcome run = run_vemt(small_batch(kShipped, path, {"--resume"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(slurp(path), shipped_file());
}

TEST(VemtMerge, ReportsInstancesMissingAtTheTail) {
  const std::string first = in_scratch("tail_a.jsonl");
  const std::string second = in_scratch("tail_b.jsonl");
  std::vector<std::string> lines = lines_of(batch_file(kShipped, {"--shard", "0/2"}));
  // Each shard loses its last line, and these are the last two instances of the batch. No higher
  // index is present to show a gap, so merge must get the total of six from the description.
  lines.pop_back();  // instance 4
  write_file(first, joined(lines));
  lines = lines_of(batch_file(kShipped, {"--shard", "1/2"}));
  lines.pop_back();  // instance 5
  write_file(second, joined(lines));
  const Outcome run = run_vemt({"merge", first, second});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vemt: missing instances: 4-5 (of 6)\n");
  // The four instances that are there still go to standard output, in order after the description,
  // although the status is 1.
  std::vector<std::string> whole = lines_of(shipped_file());
  whole.resize(whole.size() - 2);
  EXPECT_EQ(run.out, joined(whole));
}

// The merged file replaces an input only once it is written whole: a write that fails (here:
// past a file size limit, which ends vemt) leaves the input as it was.
TEST(VemtMerge, OutOntoAnInputNeverDestroysIt) {
  const std::string first = in_scratch("onto_a.jsonl");
  const std::string second = in_scratch("onto_b.jsonl");
  const std::string first_text = batch_file(kShipped, {"--shard", "0/2"});
  write_file(first, first_text);
  write_file(second, batch_file(kShipped, {"--shard", "1/2"}));

  struct rlimit previous {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  struct rlimit small = previous;
  // A child process inherits the limit, so setting it here makes vemt's own write fail. Only the
  // soft limit is lowered: the hard one stays, so an unprivileged process can raise the soft one
  // again.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Outcome stopped = run_vemt({"merge", first, second, "--out", first});
  // Restored before anything is checked, because the limit also holds for this test program and
  // for the runs that follow.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
  // The signal's default action ends the process at once, so vemt gets no chance to repair
  // anything: the input has to be intact at that very moment. `wait_for_exit` reports a death by
  // signal as 128 plus its number.
  EXPECT_EQ(stopped.status, 128 + SIGXFSZ);
  EXPECT_EQ(slurp(first), first_text);

  const Outcome merged = run_vemt({"merge", first, second, "--out", first});
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(slurp(first), shipped_file());
}

// `bytes` is a `std::string` because it may contain a NUL, where a C string would end.
struct ModuleText {
  const char* name;
  std::string bytes;
  const char* shown;  // as `vemt run` prints it
};

void PrintTo(const ModuleText& text, std::ostream* out) {
  *out << text.name;
}

class VemtModuleText : public testing::TestWithParam<ModuleText> {};

// An error text of any bytes: the batch runs, its lines are JSON, verify and merge read them,
// and the text report shows the text escaped, whole.
TEST_P(VemtModuleText, NeverBreaksAFileOrTheTerminal) {
  // The text goes through a file because a command-line argument ends at its first NUL.
  const std::string text_path = in_scratch("module_text");
  write_file(text_path, GetParam().bytes);
  const std::string path = in_scratch("texts.jsonl");
  const Outcome batch = run_vemt({"batch", kEchoing, "--track", "num_items=5,density=25", "--seeds",
                                  "2", "--hyperparameters-file", text_path, "--out", path});
  // A call that ends in an error does not make the batch fail, whereas `vemt run` below gives
  // status 1 for the same error.
  ASSERT_EQ(batch.status, 0) << batch.err;
  for (const std::string& line : lines_of(slurp(path))) {
    EXPECT_TRUE(vemt_json::parse_object(line).ok()) << line;
  }
  const Outcome verified = run_vemt({"verify", kEchoing, path});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  const Outcome merged = run_vemt({"merge", path});
  EXPECT_EQ(merged.status, 0) << merged.err;

  const Outcome run = run_vemt({"run", kEchoing, "--seed", std::string(64, '0'), "--track",
                                "num_items=5,density=25", "--hyperparameters-file", text_path});
  // The expected output runs on to the "fuel" line, which shows that the text was neither cut nor
  // spread over several lines.
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out,
              testing::StartsWith(std::string("outcome: error: ") + GetParam().shown + "\nfuel: "));
}

// The bytes FF and FE do not occur in UTF-8 at all. The second text passes its length, 11, as the
// constructor would otherwise stop at the NUL. The third is valid UTF-8 for the control character
// U+009B, so checking the encoding alone would let it through; its literal is split because the 2
// would otherwise be read as another hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, VemtModuleText,
    testing::Values(ModuleText{"NotUtf8", "bad \xFF\xFE bytes", "bad \\xff\\xfe bytes"},
                    ModuleText{"NulAndEscape", std::string("a\0b\x1B[31mred", 11),
                               "a\\x00b\\x1b[31mred"},
                    ModuleText{"C1Control",
                               "\xC2\x9B"
                               "2J",
                               "\\xc2\\x9b2J"}),
    [](const testing::TestParamInfo<ModuleText>& info) { return info.param.name; });

}  // namespace
