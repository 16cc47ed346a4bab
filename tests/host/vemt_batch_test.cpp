// `vemt batch`, `vemt verify` and `vemt merge` run as processes: result files that do not
// depend on the number of workers, shards, interruptions or resumption; verification that
// catches edited files; refused inputs.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "results_lines.hpp"
#include "vemt_challenges/knapsack/json_form.hpp"
#include "vemt_challenges/knapsack/rng.hpp"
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

// Compares the files of several runs byte for byte with one reference per module, which comes from
// a batch with one worker, is made on first use and stays in memory afterwards. The tests cut,
// edit or copy that reference, or produce the same batch by another route, such as more workers,
// merged shards or a resumed file, and then look at status, output and the file left behind. This
// works because batch_args fixes tracks and seeds and turns timing off, so that two runs can
// agree.
const std::string kShipped = VEMT_MODULE_PATH;
// On instance 0 of the common batch kShipped records an error where this one gives ok, so the
// suites run over both cover either kind of result line.
const std::string kGreedy = VEMT_GREEDY_MODULE_PATH;

// 50 instances over two tracks.
std::vector<std::string> batch_args(const std::string& module, const std::string& out,
                                    std::vector<std::string> extra = {}) {
  // The base seed is 62 zeros and 2a, 64 hex digits, which is base[31] = 0x2a in the seed test
  // below. The seed count has to stay at index 7, where the interrupt test overwrites it.
  std::vector<std::string> args{"batch",
                                module,
                                "--track",
                                "num_items=12,density=25",
                                "--track",
                                "num_items=30,density=60",
                                "--seeds",
                                "25",
                                "--base-seed",
                                std::string(62, '0') + "2a",
                                "--no-timing",
                                "--out",
                                out};
  // Extra arguments go last, so a caller that ends them with -j N finds N at args.back().
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The result lines of a results file: every line but the first, the batch's description.
std::vector<std::string> instance_lines(const std::string& text) {
  std::vector<std::string> lines = lines_of(text);
  if (!lines.empty()) {
    EXPECT_TRUE(lines.front().starts_with("{\"vemt_results\":1,")) << lines.front();
    lines.erase(lines.begin());
  }
  return lines;
}

// The file of an uninterrupted batch of `module` with -j 1, written once per module.
const std::string& reference_file(const std::string& module) {
  // A std::map keeps its nodes in place, so references handed out earlier stay valid when the
  // second module's text is added.
  static std::map<std::string, std::string> files;
  auto [it, inserted] = files.try_emplace(module);
  if (inserted) {
    const std::string path = in_scratch("reference_" + std::to_string(files.size()) + ".jsonl");
    const Outcome run = run_vemt(batch_args(module, path, {"-j", "1"}));
    // The entry stays even after a failed run, so the batch is not tried again for later tests.
    EXPECT_EQ(run.status, 0) << run.err;
    it->second = slurp(path);
  }
  return it->second;
}

class VemtBatchTest : public testing::TestWithParam<std::string> {};

TEST_P(VemtBatchTest, LinesComeInInstanceOrderWhateverTheWorkers) {
  const std::string& reference = reference_file(GetParam());
  const std::vector<std::string> lines = instance_lines(reference);
  ASSERT_EQ(lines.size(), 50u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("{\"index\":" + std::to_string(i) + ",")) << lines[i];
    EXPECT_THAT(lines[i], testing::Not(HasSubstr("wall_time")));
  }
  const std::string path = in_scratch("eight_workers.jsonl");
  // Both modules' runs of this test use this path, so what the other one left goes first.
  std::filesystem::remove(path);
  const Outcome run = run_vemt(batch_args(GetParam(), path, {"-j", "8"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(slurp(path), reference);
  EXPECT_THAT(run.err, HasSubstr("50 instances: "));
  // Standard error is a file here, not a terminal: no progress line.
  EXPECT_THAT(run.err, testing::Not(HasSubstr("\r")));
}

TEST_P(VemtBatchTest, MergedShardsEqualTheUnshardedBatch) {
  std::vector<std::string> merge{"merge"};
  // The shards reach merge out of order, 2 before 0 before 1, so that joining the files as they
  // come would not give instance order.
  for (const char* shard : {"2/3", "0/3", "1/3"}) {
    const std::string path = in_scratch(std::string("shard_") + shard[0] + ".jsonl");
    std::filesystem::remove(path);
    const Outcome run = run_vemt(batch_args(GetParam(), path, {"--shard", shard}));
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string& line : instance_lines(slurp(path))) {
      EXPECT_THAT(line, HasSubstr(std::string(",\"shard\":\"") + shard + "\","));
    }
    merge.push_back(path);
  }
  const Outcome merged = run_vemt(merge);
  EXPECT_EQ(merged.status, 0) << merged.err;
  // The shard named in the lines checked above is gone after the merge, since the reference comes
  // from a batch without shards.
  EXPECT_EQ(merged.out, reference_file(GetParam()));
}

TEST_P(VemtBatchTest, ResumingAfterAKillEqualsAnUninterruptedRun) {
  const std::string path = in_scratch("killed.jsonl");
  std::filesystem::remove(path);
  const pid_t pid = vemt_test::spawn_vemt(batch_args(GetParam(), path, {"-j", "2"}),
                                          in_scratch("killed.out"), in_scratch("killed.err"));
  ASSERT_GT(pid, 0);  // kill(-1, ...) would reach every process of the user
  // Kill it as soon as some lines are out (it may have finished by then: resuming a complete
  // file must work too).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Three pieces mean the description and at least one whole result line, as lines_of also counts
  // a last line still being written. The time limit ends the wait if the batch writes nothing.
  while (lines_of(slurp(path)).size() < 3 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The child has not been waited for, so its pid cannot belong to another process yet, even if it
  // ended some time ago.
  kill(pid, SIGKILL);
  vemt_test::wait_for_exit(pid);
  // No -j here: the resumed run may use another number of workers than the killed one's 2 and must
  // still give the same bytes.
  const Outcome resumed = run_vemt(batch_args(GetParam(), path, {"--resume"}));
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(slurp(path), reference_file(GetParam()));
}

TEST_P(VemtBatchTest, ResumeDropsALineCutShortAndRedoesIt) {
  const std::string& reference = reference_file(GetParam());
  const std::string path = in_scratch("cut_short.jsonl");
  // The two searches find the ends of the description and of instance 0, so this is where instance
  // 1 starts.
  const std::size_t third_line = reference.find('\n', reference.find('\n') + 1) + 1;
  // The 40 characters kept end inside instance 1's line, whose seed alone has 64 digits.
  write_file(path, reference.substr(0, third_line + 40));
  const Outcome resumed = run_vemt(batch_args(GetParam(), path, {"--resume"}));
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_THAT(resumed.err, HasSubstr("dropping the cut-short last line"));
  // The summary counts the lines kept as well as those run now.
  EXPECT_THAT(resumed.err, HasSubstr("50 instances: "));
  EXPECT_EQ(slurp(path), reference);
}

TEST_P(VemtBatchTest, VerifyConfirmsAFreshFile) {
  const std::string path = in_scratch("fresh.jsonl");
  write_file(path, reference_file(GetParam()));
  const Outcome run = run_vemt({"verify", GetParam(), path});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, testing::StartsWith("module: SHA-256 "));
  // The batch was given none of these settings, so the line shows the defaults: a budget of 10^12
  // and a timeout of 600 s, written in nanoseconds.
  EXPECT_THAT(run.out,
              HasSubstr(", as recorded\nsettings: budget 1000000000000, hyperparameters "
                        "none, timeout 600000000000 ns, memory limit none, sandbox on, vemt "));
  EXPECT_THAT(run.out, testing::EndsWith("\nbatch: 50 of the 50 instances of the batch (2 tracks x "
                                         "25 seeds) present once, seeds and tracks as derived\n"
                                         "confirmed 50 instances\n"));
}

TEST(VemtBatchLineTest, HoldsTheFieldsOfRunJsonAfterTheInstance) {
  const std::string line = instance_lines(reference_file(kGreedy)).front();
  // The 8 skips "seed":" to reach the first of the 64 hex digits.
  const std::string seed = line.substr(line.find("\"seed\":\"") + 8, 64);
  const Outcome run =
      run_vemt({"run", kGreedy, "--seed", seed, "--track", "num_items=12,density=25", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string fields = run.out.substr(1, run.out.size() - 3);  // no braces, no line feed
  const std::size_t timing = fields.find(",\"wall_time_ms\":");
  ASSERT_NE(timing, std::string::npos) << run.out;
  // This run has no --no-timing, so its time is cut out, from the comma before the key up to the
  // comma before the next one, or to the end if the time comes last.
  fields.erase(timing, fields.find_first_of(",}", timing + 1) - timing);
  EXPECT_EQ(line, "{\"index\":0,\"seed\":\"" + seed + "\",\"track\":\"num_items=12,density=25\"," +
                      fields + "}\n");
}

TEST(VemtBatchSummaryTest, CountsOutcomesAndSpansFuelAndValues) {
  const std::string path = in_scratch("summarised.jsonl");
  const std::string summary = in_scratch("summary.json");
  const Outcome run = run_vemt({"batch", kGreedy, "--track", "num_items=20,density=25", "--seeds",
                                "5", "--out", path, "--summary", summary, "--no-timing"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string text = slurp(summary);
  EXPECT_THAT(text,
              testing::StartsWith("{\"instances\":5,\"outcomes\":{\"ok\":5},\"fuel_used\":{"));
  EXPECT_THAT(text, HasSubstr("\"best_value\":{\"min\":"));
  EXPECT_THAT(text, testing::Not(HasSubstr("wall_time")));
  EXPECT_THAT(run.err, HasSubstr("5 instances: ok 5\nfuel used: min "));
}

INSTANTIATE_TEST_SUITE_P(Modules, VemtBatchTest, testing::Values(kShipped, kGreedy),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param == kShipped ? "Shipped" : "Greedy";
                         });

// One digit changed in the recorded value of `field` (its first digit after the key).
std::string with_digit_changed(const std::string& line, const std::string& field) {
  std::string edited = line;
  // The line must hold the key. Its two quotes and the colon are the 3 added below: for fuel_used
  // the search for a digit starts 12 characters on.
  const std::size_t at = edited.find("\"" + field + "\":");
  const std::size_t digit = edited.find_first_of("0123456789", at + field.size() + 3);
  // A 9 goes down to 8 so that the value stays a digit and keeps its length: 129 becomes 229, 950
  // becomes 850.
  edited[digit] = edited[digit] == '9' ? '8' : static_cast<char>(edited[digit] + 1);
  return edited;
}

struct EditCase {
  const char* name;
  const char* edited_key;      // the key whose value gets one digit changed
  const char* reported_field;  // how verify names what differs
};

class VemtVerifyEditTest : public testing::TestWithParam<EditCase> {};

TEST_P(VemtVerifyEditTest, NamesTheFieldThatWasEdited) {
  std::vector<std::string> lines = lines_of(reference_file(kGreedy));
  // Line 8 holds instance 7, after the description.
  lines[8] = with_digit_changed(lines[8], GetParam().edited_key);
  const std::string text = joined(lines);
  const std::string path = in_scratch("edited.jsonl");
  write_file(path, text);
  const Outcome run = run_vemt({"verify", kGreedy, path});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.out,
              HasSubstr(std::string("instance 7: ") + GetParam().reported_field + ": recorded "));
  EXPECT_THAT(run.out, HasSubstr("1 of 50 instances differ\n"));
}

// For items the first digit after the key is the first item of the first solution, which verify
// names by its path, solutions[0].items[0].
INSTANTIATE_TEST_SUITE_P(Fields, VemtVerifyEditTest,
                         testing::Values(EditCase{"Signature", "signature", "signature"},
                                         EditCase{"Fuel", "fuel_used", "fuel_used"},
                                         EditCase{"Solution", "items", "solutions[0].items[0]"}),
                         [](const testing::TestParamInfo<EditCase>& info) {
                           return info.param.name;
                         });

TEST(VemtVerifyTest, CatchesTheFileOfAnotherModule) {
  const std::string path = in_scratch("other_module.jsonl");
  write_file(path, reference_file(kShipped));
  // The module's SHA-256 is enough to refuse the file, with status 2. With --any-module the
  // instances are run and compared, and differing results give status 1.
  const Outcome refused = run_vemt({"verify", kGreedy, path});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("is not the module the results were made with: its SHA-256 "
                                     "is "));
  const Outcome run = run_vemt({"verify", kGreedy, path, "--any-module"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr(" (--any-module)\n"));
  EXPECT_THAT(run.out, HasSubstr("instance 0: outcome: recorded \"error\", now \"ok\""));
  EXPECT_THAT(run.out, HasSubstr("50 of 50 instances differ\n"));
}

TEST(VemtBatchSeedsTest, DerivedSeedsAreTheGeneratorsStepsInOrder) {
  // Recomputed from the documented rule: seed k is steps 4k..4k+3 of the generator seeded
  // from the base seed, each step as 8 little-endian bytes.
  vemt_challenges::knapsack::Seed base{};
  base[31] = 0x2a;
  auto rng = vemt_challenges::knapsack::SeededRng::from_seed_bytes(base);
  const std::vector<std::string> lines = instance_lines(reference_file(kShipped));
  for (std::size_t k = 0; k < 25; ++k) {
    vemt_challenges::knapsack::Seed seed{};
    for (std::size_t word = 0; word < 4; ++word) {
      const std::uint64_t step = rng.draw_u64();
      // The lowest byte goes first, and the assignment keeps 8 bits of the shifted word: a step of
      // 0x0102 gives seed[8 * word] = 0x02 and the next byte 0x01.
      for (std::size_t byte = 0; byte < 8; ++byte) seed[8 * word + byte] = step >> (8 * byte);
    }
    const std::string hex = vemt_challenges::knapsack::seed_to_hex(seed);
    // Track by track, seed by seed: instance k and instance 25 + k share seed k.
    EXPECT_THAT(lines[k], HasSubstr("\"seed\":\"" + hex + "\""));
    EXPECT_THAT(lines[25 + k], HasSubstr("\"seed\":\"" + hex + "\""));
  }
}

TEST(VemtBatchInterruptTest, AnInterruptKeepsCompleteLinesAndSaysHowToResume) {
  const std::string path = in_scratch("interrupted.jsonl");
  std::filesystem::remove(path);
  std::vector<std::string> args = batch_args(kGreedy, path, {"-j", "1"});
  args[7] = "200";  // --seeds: long enough to interrupt
  const pid_t pid =
      vemt_test::spawn_vemt(args, in_scratch("interrupted.out"), in_scratch("interrupted.err"));
  ASSERT_GT(pid, 0);  // kill(-1, ...) would reach every process of the user
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lines_of(slurp(path)).size() < 3 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(pid, SIGINT);
  // 130 is 128 plus SIGINT's number, 2, the shell's convention for a command ended by an
  // interrupt.
  EXPECT_EQ(vemt_test::wait_for_exit(pid), 130);
  const std::string text = slurp(path);
  // Unlike after SIGKILL, no cut-short line may remain: an interrupted batch has to end its file
  // at a line feed.
  ASSERT_TRUE(text.ends_with("\n"));
  // A finished file would have 401 lines, the description and 400 results, so fewer than 400 show
  // that the batch was stopped.
  EXPECT_LT(lines_of(text).size(), 400u);
  EXPECT_THAT(slurp(in_scratch("interrupted.err")),
              HasSubstr("run the same command with --resume"));
  // This has to come before --resume is added, while the last argument is still the 1 of -j.
  args.back() = "8";  // -j
  args.push_back("--resume");
  const Outcome resumed = run_vemt(args);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  const std::vector<std::string> lines = instance_lines(slurp(path));
  ASSERT_EQ(lines.size(), 400u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("{\"index\":" + std::to_string(i) + ",")) << lines[i];
  }
}

struct BadInputCase {
  const char* name;
  std::vector<std::string> args;
  std::string expected_error;  // a part of the one "vemt: ..." line
};

// GoogleTest calls this to print a failing case's parameter; without it the struct would be shown
// as raw bytes.
void PrintTo(const BadInputCase& bad_input, std::ostream* out) {
  *out << bad_input.name;
}

class VemtBatchBadInputTest : public testing::TestWithParam<BadInputCase> {
 public:
  static void SetUpTestSuite() {
    write_file(in_scratch("malformed_seeds"), std::string(64, 'a') + "\n\n" + "12345\n");
    write_file(in_scratch("blank_seeds"), "\n  \n");
    write_file(in_scratch("not_json_lines.jsonl"), "index 0: ok\n");
    write_file(in_scratch("other_track.jsonl"), reference_file(kShipped));
  }
};

// A track of which one instance takes a third of the memory available now: one call fits, eight
// at once do not.
std::string track_of_a_third_of_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  // Each pass takes a key, a number and a unit, as in "MemAvailable: 12582912 kB", and the loop
  // stops with that key's number in kib.
  while (meminfo >> key >> kib >> unit && key != "MemAvailable:") {
  }
  // The interaction table takes 4 bytes for each pair of items, so n items take about 4 * n * n
  // bytes. With 12582912 KiB available this gives sqrt(12884901888 / 3 / 4) = 32768 items.
  const auto items = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(kib) * 1024 / 3 / 4));
  return "num_items=" + std::to_string(items) + ",density=1";
}

TEST_P(VemtBatchBadInputTest, RefusesWithOneLineAndStatusTwo) {
  const BadInputCase& param = GetParam();
  const Outcome run = run_vemt(param.args);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "");
  ASSERT_TRUE(run.err.starts_with("vemt: ")) << run.err;
  // Only the first line is searched, so the reason has to be there and not in a hint after it.
  EXPECT_THAT(run.err.substr(0, run.err.find('\n')), HasSubstr(param.expected_error));
}

std::vector<std::string> small_batch(std::vector<std::string> extra) {
  std::vector<std::string> args{"batch", kShipped, "--track", "num_items=5,density=25"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// ResumeWithAnotherBudget repeats the batch of other_track.jsonl with nothing changed but the
// budget, 999 in place of 10^12, so that setting alone has to stop the resume. In
// InstancesTooLargeForTheWorkers eight calls of a third each need 8/3 of the available memory.
// MergeOverlap gives one file twice, and the first shared instance, 0, is the one named.
INSTANTIATE_TEST_SUITE_P(
    Cases, VemtBatchBadInputTest,
    testing::Values(
        BadInputCase{"MissingSeedFile", small_batch({"--seed-file", "/nonexistent/seeds"}),
                     "cannot read '/nonexistent/seeds': No such file or directory"},
        BadInputCase{"MalformedSeedFile",
                     small_batch({"--seed-file", in_scratch("malformed_seeds")}),
                     "line 3 is not a seed: a seed is 64 hex digits, found 5 characters"},
        BadInputCase{"SeedFileWithoutSeeds",
                     small_batch({"--seed-file", in_scratch("blank_seeds")}), "holds no seed"},
        BadInputCase{"NoSeeds", small_batch({}), "needs either --seeds or --seed-file"},
        BadInputCase{"NoTrack", {"batch", kShipped, "--seeds", "2"}, "'vemt batch' needs --track"},
        BadInputCase{"ShardPastTheCount", small_batch({"--seeds", "2", "--shard", "3/3"}),
                     "invalid --shard '3/3': expected I/N with N at least 1 and I from 0 to N-1"},
        BadInputCase{"ShardOfNone", small_batch({"--seeds", "2", "--shard", "1/0"}),
                     "invalid --shard '1/0'"},
        BadInputCase{"NoWorkers", small_batch({"--seeds", "2", "-j", "0"}),
                     "--jobs needs a whole number of at least 1"},
        BadInputCase{"ResumeWithoutOut", small_batch({"--seeds", "2", "--resume"}),
                     "--resume needs --out FILE"},
        BadInputCase{"ResultsNotJsonLines",
                     {"verify", kShipped, in_scratch("not_json_lines.jsonl")},
                     "not_json_lines.jsonl' line 1 is not a JSON object: "},
        BadInputCase{"ResumeFromAnotherTrack",
                     small_batch({"--seeds", "25", "--no-timing", "--out",
                                  in_scratch("other_track.jsonl"), "--resume"}),
                     "other_track.jsonl' is of another batch: its \"tracks\" is "
                     "[\"num_items=12,density=25\",\"num_items=30,density=60\"], this batch's is "
                     "[\"num_items=5,density=25\"]"},
        BadInputCase{
            "ResumeWithAnotherBudget",
            batch_args(kShipped, in_scratch("other_track.jsonl"), {"--resume", "--fuel", "999"}),
            "is of another batch: its \"budget\" is 1000000000000, this batch's is 999"},
        BadInputCase{"SeedFileFromDevZero", small_batch({"--seed-file", "/dev/zero"}),
                     "cannot read '/dev/zero': a device, not a file; a seed file is read"},
        BadInputCase{
            "InstancesTooLargeForTheWorkers",
            {"batch", kShipped, "--track", track_of_a_third_of_memory(), "--seeds", "8", "-j", "8"},
            "8 calls at once (-j 8) need "},
        BadInputCase{"MergeOverlap",
                     {"merge", in_scratch("other_track.jsonl"), in_scratch("other_track.jsonl")},
                     "instance 0 is in both"}),
    [](const testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

// Verify re-runs what a file names, so a file that names instances too large for the memory
// of its workers together is refused before any of them is generated.
TEST(VemtVerifyTest, RefusesInstancesTooLargeForItsWorkers) {
  std::string huge = reference_file(kShipped);
  // The new text does not contain the searched one, so the loop ends although at is not moved on.
  // It changes the track in the description as well as in the result lines, so both still name the
  // same one.
  for (std::size_t at = 0; (at = huge.find("num_items=12,", at)) != std::string::npos;) {
    huge.replace(at, 13, "num_items=200000,");  // 160 GB each
  }
  write_file(in_scratch("huge_track.jsonl"), huge);
  const Outcome run = run_vemt({"verify", kShipped, in_scratch("huge_track.jsonl"), "-j", "2"});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_THAT(run.err, testing::StartsWith("vemt: 2 calls at once (-j 2) need ")) << run.err;
}

TEST(VemtMergeTest, ReportsTheInstancesNoShardHolds) {
  const std::vector<std::string> lines = lines_of(reference_file(kShipped));
  std::string text = lines[0];
  for (std::size_t i = 0; i < 10; ++i) {
    // Lines are one past their instance because lines[0] is the description. Instances 0, 1, 2, 4,
    // 7, 8 and 9 are kept, which leaves 3, 5-6 and 10-49 of the 50 missing; neighbours are
    // reported as one range.
    if (i != 3 && i != 5 && i != 6) text += lines[i + 1];
  }
  const std::string path = in_scratch("gappy.jsonl");
  write_file(path, text);
  const Outcome run = run_vemt({"merge", path});
  EXPECT_EQ(run.status, 1);
  // A gap does not stop the output: what is there is passed on unchanged, and status 1 tells that
  // it is incomplete.
  EXPECT_EQ(run.out, text);
  EXPECT_EQ(run.err, "vemt: missing instances: 3, 5-6, 10-49 (of 50)\n");
}

}  // namespace
