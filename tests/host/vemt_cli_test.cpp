// The vemt command run as a process: exit statuses, one-line errors, and its outputs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "vemt_challenges/knapsack/solution_text.hpp"
#include "vemt_process.hpp"

namespace {

using vemt_test::in_scratch;
using vemt_test::Outcome;
using vemt_test::run_vemt;
using vemt_test::slurp;
using vemt_test::write_file;
namespace fs = std::filesystem;

// Runs the built vemt command as a child process and checks what its caller can see: exit status,
// standard output, standard error and, in the memory tests, peak resident size. Tables of cases
// cover bad input, bad module files and the ways a call can end; run_generated gives them a common
// command line to add options to. Refused input gives status 2, a result that is an error gives 1,
// and other endings have numbers of their own. Tests of broken or unread streams use posix_spawn
// and wait with a time limit, so a hang becomes a failure.
const std::string kSeed(64, '0');

// The peak a refused solution bomb may take: the process itself and the text, a few MB, far from
// the gigabyte its record would take. Sanitiser runtimes add their own tens of MB.
#ifdef VEMT_SANITIZED_BUILD
constexpr long kSolutionBombRssLimitKib = 192 * 1024;
#else
// 64 MiB, in the KiB that peak_rss_kib counts; the bomb's record would need 2^27 items of 8 bytes,
// 1 GiB.
constexpr long kSolutionBombRssLimitKib = 64 * 1024;
#endif
// The peak of a call whose module builds one solution of 8M items (64 MiB, in the call's child)
// and hands it over again and again: the module's own memory and little more, far from the
// gigabytes the host would hold if it kept them all.
#ifdef VEMT_SANITIZED_BUILD
constexpr long kSolutionFloodRssLimitKib = 384 * 1024;
#else
constexpr long kSolutionFloodRssLimitKib = 192 * 1024;
#endif
const std::string kModule = VEMT_MODULE_PATH;
const std::string kRetired = "This algorithm is no longer compatible.";

struct BadInputCase {
  const char* name;
  std::vector<std::string> args;
  std::string expected_error;  // a part of the one "vemt: ..." line
};

// GoogleTest prints a parameter through this function; without it a failing case would be shown as
// the bytes of its struct.
void PrintTo(const BadInputCase& bad_input, std::ostream* out) {
  *out << bad_input.name;
}

class VemtBadInputTest : public testing::TestWithParam<BadInputCase> {
 public:
  // Writes the files the cases name, before the first of them runs. The three inconsistent
  // challenges each have one length that does not fit and are otherwise complete, so that the
  // message can be matched to that one fault.
  static void SetUpTestSuite() {
    write_file(in_scratch("not_json.json"), "this is not JSON");
    write_file(in_scratch("wrong_shape.json"), R"({"num_items": "many"})");
    write_file(in_scratch("inconsistent.json"),
               R"({"seed": ")" + std::string(64, '0') +
                   R"(", "num_items": 2, "weights": [1], "values": [1, 2],
                   "interaction_values": [[0, 1], [1, 0]], "max_weight": 1})");
    const std::string seed = R"({"seed": ")" + std::string(64, '0') + R"(", )";
    write_file(in_scratch("short_weights.json"),
               seed + R"("num_items": 3, "weights": [1, 2], "values": [1, 2, 3],
                   "interaction_values": [[0, 1, 1], [1, 0, 1], [1, 1, 0]], "max_weight": 1})");
    // The table has its 2 rows, but the second holds 1 value, so a check of the number of rows
    // alone would miss it.
    write_file(in_scratch("short_row.json"),
               seed + R"("num_items": 2, "weights": [1, 2], "values": [1, 2],
                   "interaction_values": [[0, 1], [1]], "max_weight": 1})");
    write_file(in_scratch("empty_solution.json"), R"({"items": []})");
    // A file whose size says 2 GiB but which takes no disk: refused by its size alone.
    write_file(in_scratch("sparse_2GiB.json"), "");
    // Growing an empty file leaves a hole without data blocks. 2 << 30 is 2147483648, the size the
    // refusal has to quote.
    fs::resize_file(in_scratch("sparse_2GiB.json"), std::uint64_t{2} << 30);
  }
};

// Bad input gets exit status 2, one "vemt: " line naming the problem, a hint, and no output.
TEST_P(VemtBadInputTest, RefusesWithOneLineAndStatusTwo) {
  const BadInputCase& param = GetParam();
  const Outcome run = run_vemt(param.args);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "");
  ASSERT_TRUE(run.err.starts_with("vemt: ")) << run.err;
  const std::string first_line = run.err.substr(0, run.err.find('\n'));
  EXPECT_NE(first_line.find(param.expected_error), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("--help' for more information.\n"), std::string::npos) << run.err;
}

// A pipe that has no size to check is read up to the limit and refused there, while its writer
// still writes.
TEST(VemtTest, AnEndlessPipeIsRefusedAtTheSizeLimit) {
  const std::string pipe_path = in_scratch("endless_pipe");
  ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0);
  write_file(in_scratch("one_item.json"),
             R"({"seed": ")" + std::string(64, '0') + R"(", "num_items": 1, "weights": [1],
                 "values": [1], "interaction_values": [[0]], "max_weight": 1})");
  // The writer has to be a process of its own: opening a named pipe blocks until the other side
  // opens it too, and vemt does that further down.
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = open(pipe_path.c_str(), O_WRONLY);
    const std::string spaces(1 << 16, ' ');
    // Spaces may stand before a JSON value, so nothing written so far makes the text invalid, and
    // it is the size that has to end the reading.
    while (write(fd, spaces.data(), spaces.size()) > 0) {
    }
    // _exit skips the exit handlers and stream buffers that fork copied from the test process;
    // exit would run and flush them a second time.
    _exit(0);
  }
  const Outcome run = run_vemt({"evaluate", "--challenge", in_scratch("one_item.json"),
                                "--solution", pipe_path, "--max-input-bytes", "100000"});
  // The writer may still be blocked in open or write, for instance if vemt refused the command
  // before it opened the pipe. Without the kill the waitpid below could wait for ever.
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(run.status, 2) << run.err;
  // A pipe has no size to quote, so the message says more than 100000 where that for a file gives
  // its exact size.
  EXPECT_NE(run.err.find("holds more than 100000 bytes, more than the 100000 a solution file"),
            std::string::npos)
      << run.err;
}

// Builds the common run of the shipped module on 5 items. The profile test relies on this order:
// it replaces element 0 and later keeps the first 6, which are the command, the module and its
// inputs.
std::vector<std::string> run_generated(std::vector<std::string> extra) {
  std::vector<std::string> args{"run", kModule,   "--seed",
                                kSeed, "--track", "num_items=5,density=25"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The 4000000032000000000 bytes of HugeInstance are 4 * n * n + 32 * n for n = 10^9 items, which
// still fits in 64 bits. With 4 * 10^9 items the first term alone is 6.4 * 10^19, more than 2^64,
// so the message has no exact figure. At 5 * 10^7 items the need is about 10^16 bytes, far beyond
// the memory of a test machine. The default file limit of 1073741824 bytes is 1 GiB, half of
// sparse_2GiB.json.
INSTANTIATE_TEST_SUITE_P(
    Cases, VemtBadInputTest,
    testing::Values(
        BadInputCase{"NoCommand", {}, "no command given"},
        BadInputCase{"UnknownCommand", {"frobnicate"}, "unknown command 'frobnicate'"},
        BadInputCase{"UnknownOption", run_generated({"--bogus"}), "unknown option '--bogus'"},
        BadInputCase{"RepeatedOption", run_generated({"--json", "--json"}),
                     "'--json' given more than once"},
        BadInputCase{"MissingValue", run_generated({"--fuel"}), "'--fuel' needs a value N"},
        BadInputCase{"FlagWithValue", run_generated({"--json=yes"}), "'--json' takes no value"},
        BadInputCase{"RunWithoutModule", {"run"}, "'vemt run' needs MODULE"},
        BadInputCase{"RunWithoutChallenge", {"run", kModule}, "needs either --seed and --track"},
        BadInputCase{"RunWithBothChallenges",
                     run_generated({"--challenge", in_scratch("not_json.json")}),
                     "takes either --seed and --track, or --challenge, not both"},
        BadInputCase{"ExtraArgument", {"help", kModule, "again"}, "unexpected argument 'again'"},
        BadInputCase{"ShortSeed",
                     {"generate", "--seed", "abc", "--track", "num_items=1,density=1"},
                     "invalid --seed: a seed is 64 hex digits, found 3 characters"},
        BadInputCase{
            "SeedNotHex",
            {"generate", "--seed", std::string(63, '0') + "g", "--track", "num_items=1,density=1"},
            "invalid --seed: a seed is 64 hex digits, found 'g' at position 63"},
        BadInputCase{"MalformedTrack",
                     {"generate", "--seed", kSeed, "--track", "num_items"},
                     "invalid --track 'num_items': "},
        BadInputCase{"DensityAbove100",
                     {"generate", "--seed", kSeed, "--track", "num_items=3,density=101"},
                     "density 101 is above 100 percent"},
        BadInputCase{"HugeInstance",
                     {"generate", "--seed", kSeed, "--track", "num_items=1000000000,density=0"},
                     "needs 4000000032000000000 bytes for the instance, more than the "},
        BadInputCase{"InstanceBeyondAnyMemory",
                     {"generate", "--seed", kSeed, "--track", "num_items=4000000000,density=0"},
                     "needs more than 2^64 bytes for the instance, more than the "},
        BadInputCase{"HugeInstanceToRun",
                     {"run", kModule, "--seed", kSeed, "--track", "num_items=50000000,density=1"},
                     "bytes of memory available now"},
        BadInputCase{"GenerateWithoutTrack", {"generate", "--seed", kSeed}, "needs --track"},
        BadInputCase{"NegativeTimeout", run_generated({"--timeout", "-1"}),
                     "--timeout needs a number of seconds from 0 (none) to a year, not '-1'"},
        BadInputCase{"TimeoutBelowANanosecond", run_generated({"--timeout", "1e-12"}),
                     "--timeout 1e-12 is below a nanosecond"},
        BadInputCase{"MemoryLimitNotANumber", run_generated({"--memory-limit", "lots"}),
                     "--memory-limit needs a positive number of bytes, not 'lots'"},
        BadInputCase{"LimitsInProcess", run_generated({"--in-process", "--timeout", "1"}),
                     "'vemt run --in-process' cannot take --timeout"},
        BadInputCase{"NegativeFuel", run_generated({"--fuel", "-1"}),
                     "--fuel needs a non-negative"},
        BadInputCase{"FuelNotANumber", run_generated({"--fuel", "12x"}), "got '12x'"},
        BadInputCase{"BothHyperparameterSources",
                     run_generated({"--hyperparameters", "{}", "--hyperparameters-file", "x"}),
                     "not both"},
        BadInputCase{"MissingHyperparameterFile",
                     run_generated({"--hyperparameters-file", "/nonexistent/h.json"}),
                     "cannot read '/nonexistent/h.json': No such file or directory"},
        BadInputCase{"MissingChallengeFile",
                     {"run", kModule, "--challenge", "/nonexistent/c.json"},
                     "cannot read '/nonexistent/c.json'"},
        BadInputCase{"ChallengeIsADirectory",
                     {"run", kModule, "--challenge", "/"},
                     "cannot read '/': Is a directory"},
        BadInputCase{"ChallengeNotJson",
                     {"run", kModule, "--challenge", in_scratch("not_json.json")},
                     "is not a JSON object: "},
        BadInputCase{"ChallengeOfWrongShape",
                     {"evaluate", "--challenge", in_scratch("wrong_shape.json"), "--solution", "x"},
                     "is not a challenge: "},
        BadInputCase{"InconsistentChallenge",
                     {"run", kModule, "--challenge", in_scratch("inconsistent.json")},
                     "holds an inconsistent challenge: weights has length 1, num_items is 2"},
        BadInputCase{"InconsistentChallengeToEvaluate",
                     {"evaluate", "--challenge", in_scratch("short_weights.json"), "--solution",
                      in_scratch("empty_solution.json")},
                     "holds an inconsistent challenge: weights has length 2, num_items is 3"},
        BadInputCase{"InconsistentChallengeToProfile",
                     {"profile", kModule, "--challenge", in_scratch("short_weights.json")},
                     "holds an inconsistent challenge: weights has length 2, num_items is 3"},
        BadInputCase{"InteractionTableNotSquare",
                     {"evaluate", "--challenge", in_scratch("short_row.json"), "--solution",
                      in_scratch("empty_solution.json")},
                     "a row of interaction_values has length 1, num_items is 2"},
        BadInputCase{"ChallengeFromDevZero",
                     {"run", kModule, "--challenge", "/dev/zero"},
                     "cannot read '/dev/zero': a device, not a file; a challenge file is read"},
        BadInputCase{"HyperparametersFromDevUrandom",
                     run_generated({"--hyperparameters-file", "/dev/urandom"}),
                     "cannot read '/dev/urandom': a device, not a file"},
        BadInputCase{"OversizedChallenge",
                     {"evaluate", "--challenge", in_scratch("sparse_2GiB.json"), "--solution",
                      in_scratch("empty_solution.json")},
                     "holds 2147483648 bytes, more than the 1073741824 a challenge file may hold "
                     "(--max-input-bytes N allows more)"},
        BadInputCase{"ChallengeAboveAGivenLimit",
                     {"evaluate", "--challenge", in_scratch("short_weights.json"), "--solution",
                      in_scratch("empty_solution.json"), "--max-input-bytes", "10"},
                     "more than the 10 a challenge file may hold"},

        BadInputCase{"MissingModule",
                     {"help", "/nonexistent/libm.so"},
                     "cannot load module '/nonexistent/libm.so'"},
        BadInputCase{"LibraryWithoutExports",
                     {"help", VEMT_PLAIN_LIBRARY_PATH},
                     "refusing module '" VEMT_PLAIN_LIBRARY_PATH "', which fails 'vemt check'"}),
    [](const testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

struct BadModuleCase {
  const char* name;
  std::string path;
  std::string expected_error;  // the reason, after "cannot load/check module 'PATH': "
};

void PrintTo(const BadModuleCase& bad_module, std::ostream* out) {
  *out << bad_module.name;
}

// Files that are no module of this machine: made from the shipped module where they need one.
class VemtBadModuleTest : public testing::TestWithParam<BadModuleCase> {
 public:
  static void SetUpTestSuite() {
    const std::string module = slurp(kModule);
    // The first 20000 bytes hold the ELF header and lose part of a loadable segment, so the file
    // looks like a module until its segments are compared with its size.
    write_file(in_scratch("truncated.so"), module.substr(0, 20000));
    std::string foreign = module;
    constexpr std::size_t kMachineOffset = 18;         // e_machine, little-endian
    // 183 is above 127, hence the cast to char. It fits in the low byte of the two-byte field, so
    // the high byte below becomes 0, and the rest of the file stays that of a real module.
    foreign[kMachineOffset] = static_cast<char>(183);  // aarch64
    foreign[kMachineOffset + 1] = 0;
    write_file(in_scratch("aarch64.so"), foreign);
    write_file(in_scratch("empty.so"), "");
    // A named pipe that nobody writes to: a command that opened it to read in the usual way would
    // hang.
    mkfifo(in_scratch("fifo.so").c_str(), 0600);
  }
};

// Each command that takes a module refuses the file with its reason and status 2; the system
// loader never sees it, so no signal ends the process.
TEST_P(VemtBadModuleTest, EveryModuleCommandRefusesItWithItsReason) {
  const BadModuleCase& param = GetParam();
  const std::vector<std::vector<std::string>> commands = {
      {"help", param.path},
      {"check", param.path},
      {"run", param.path, "--seed", kSeed, "--track", "num_items=5,density=25"}};
  for (const std::vector<std::string>& args : commands) {
    const Outcome run = run_vemt(args);
    EXPECT_EQ(run.status, 2) << args[0] << ": " << run.err;
    const std::string first_line = run.err.substr(0, run.err.find('\n'));
    // The text starts at module, not at the verb, because check says it cannot check the file
    // where the others say they cannot load it.
    EXPECT_NE(first_line.find(" module '" + param.path + "': " + param.expected_error),
              std::string::npos)
        << args[0] << ": " << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, VemtBadModuleTest,
    testing::Values(
        BadModuleCase{"Truncated", in_scratch("truncated.so"), "truncated: loadable segment "},
        BadModuleCase{"OtherArchitecture", in_scratch("aarch64.so"),
                      "built for aarch64, this machine is x86_64"},
        BadModuleCase{"Empty", in_scratch("empty.so"), "not a shared object: the file is empty"},
        BadModuleCase{"TextFile", VEMT_TEXT_FILE_PATH, "not a shared object: not an ELF file"},
        BadModuleCase{"Directory", "/", "is a directory, not a module file"},
        // Refused, not waited on for a writer.
        BadModuleCase{"Fifo", in_scratch("fifo.so"), "not a regular file"},
        BadModuleCase{"ObjectFile", VEMT_OBJECT_FILE_PATH,
                      "not a shared object: it is a relocatable object file"}),
    [](const testing::TestParamInfo<BadModuleCase>& info) { return info.param.name; });

TEST(VemtTest, CheckPassesTheShippedModule) {
  const Outcome run = run_vemt({"check", kModule});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(kModule + ": exports the seven boundary symbols\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(kModule + ": imports nothing that bypasses metering or accounting ("),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("error:"), std::string::npos) << run.out;
}

TEST(VemtTest, CheckNamesTheImportsThatBypassAccountingAndShowsTheBuild) {
  const std::string path = VEMT_BYPASSING_MODULE_PATH;
  const Outcome run = run_vemt({"check", path});
  // Findings of check itself give status 1; the other commands turn the same findings into a
  // refusal with status 2, as the next test shows.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find(path + ": exports the seven boundary symbols\n"), std::string::npos)
      << run.out;
  for (const char* name : {"malloc", "free"}) {
    EXPECT_NE(run.out.find(path + ": error: imports '" + name + "' (GLIBC_2.2.5): it allocates "),
              std::string::npos)
        << run.out;
  }
  EXPECT_NE(run.out.find(path + ": build: compiler=fixture-cc 1.0; pass=fixture; flags=-O2 -g\n"),
            std::string::npos)
      << run.out;
}

// Every command that loads a module checks it first: one that fails the checks is refused with
// the findings, and --unchecked loads it for sandboxed calls only, saying so in the output.
TEST(VemtTest, CommandsThatLoadAModuleRefuseOneThatFailsTheCheck) {
  const std::string path = VEMT_BYPASSING_MODULE_PATH;
  // The results file is empty, yet verify is expected to report the module, so the module check
  // has to come first.
  write_file(in_scratch("unchecked.jsonl"), "");
  const std::vector<std::vector<std::string>> commands = {
      {"help", path},
      {"run", path, "--seed", kSeed, "--track", "num_items=3,density=50"},
      {"batch", path, "--track", "num_items=3,density=50", "--seeds", "1"},
      {"verify", path, in_scratch("unchecked.jsonl")}};
  for (const std::vector<std::string>& args : commands) {
    const Outcome run = run_vemt(args);
    EXPECT_EQ(run.status, 2) << args[0] << ": " << run.err;
    EXPECT_NE(run.err.find("refusing module '" + path + "', which fails 'vemt check'"),
              std::string::npos)
        << args[0] << ": " << run.err;
    EXPECT_NE(run.err.find("\n  error: imports 'malloc' (GLIBC_2.2.5): it allocates"),
              std::string::npos)
        << args[0] << ": " << run.err;
  }

  const Outcome text =
      run_vemt({"run", path, "--seed", kSeed, "--track", "num_items=3,density=50", "--unchecked"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("unchecked: the module was loaded with --unchecked"), std::string::npos)
      << text.out;
  const Outcome batch =
      run_vemt({"batch", path, "--track", "num_items=3,density=50", "--seeds", "2", "--unchecked"});
  EXPECT_EQ(batch.status, 0) << batch.err;
  // After the batch's description, which says so too.
  EXPECT_NE(batch.out.find(R"("unchecked":true,)"), std::string::npos) << batch.out;
  // Starts after the description's line feed and takes one line per pass. lines counts the passes
  // before this one, so at the last line lines + 1 has to be 2, one result for each of the two
  // seeds.
  for (std::size_t at = batch.out.find('\n') + 1, lines = 0; at < batch.out.size(); ++lines) {
    const std::size_t end = batch.out.find('\n', at);
    EXPECT_TRUE(batch.out.substr(at, end - at).ends_with(R"(,"unchecked":true})")) << batch.out;
    at = end + 1;
    if (at >= batch.out.size()) EXPECT_EQ(lines + 1, 2u);
  }
  // Either option would let the unchecked module run outside the sandbox, so the combination is
  // refused as bad input.
  for (const char* outside : {"--in-process", "--no-sandbox"}) {
    const Outcome refused = run_vemt({"run", path, "--seed", kSeed, "--track",
                                      "num_items=3,density=50", "--unchecked", outside});
    EXPECT_EQ(refused.status, 2) << outside;
    EXPECT_NE(refused.err.find("--unchecked loads a module for sandboxed calls only"),
              std::string::npos)
        << refused.err;
  }
}

TEST(VemtTest, HelpPrintsTheModulesLineExactly) {
  const Outcome run = run_vemt({"help", kModule});
  EXPECT_EQ(run.status, 0);
  // Compared whole, with an empty standard error, so vemt may add nothing of its own to the
  // module's text.
  EXPECT_EQ(run.out, "No help information available.\n");
  EXPECT_EQ(run.err, "");
}

TEST(VemtTest, UsageTextsAndVersionGoToStandardOutput) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"run", "--help"},
                                               {"evaluate", "--help"},
                                               {"--version"}}) {
    const Outcome run = run_vemt(args);
    EXPECT_EQ(run.status, 0) << args[0];
    EXPECT_TRUE(run.out.starts_with(args[0] == "--version" ? "vemt " : "Usage: vemt")) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST(VemtTest, RunReportsTheModulesErrorWithStatusOne) {
  const Outcome run = run_vemt(run_generated({"--hyperparameters", "{}"}));
  // Status 1 and not 2: the call was made and its result is an error. Fuel and memory are still
  // reported.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(run.out.starts_with("outcome: error: " + kRetired + "\n")) << run.out;
  EXPECT_NE(run.out.find("fuel: used "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("memory: current "), std::string::npos) << run.out;
}

TEST(VemtTest, RunOfAMalformedTextReportsTheFaultOnStandardError) {
  const Outcome run = run_vemt(run_generated({"--hyperparameters", "[1]"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("outcome: error: Panic occurred calling solve_challenge\n"));
  // The panic's source position has to reach standard error, while standard output begins with the
  // outcome as it does for other errors.
  EXPECT_NE(run.err.find("entry/src/entry_point.cpp:"), std::string::npos) << run.err;
}

TEST(VemtTest, RunJsonHoldsTheOutcomeAndTheSolutions) {
  const Outcome retired = run_vemt(run_generated({"--json", "--fuel", "5000000"}));
  EXPECT_EQ(retired.status, 1);
  EXPECT_TRUE(retired.out.starts_with(R"({"outcome":"error","budget":5000000,"fuel_used":)"))
      << retired.out;
  EXPECT_NE(retired.out.find(R"(,"error":")" + kRetired + R"(",)"), std::string::npos)
      << retired.out;

  const Outcome submitting = run_vemt({"run", VEMT_SUBMITTING_MODULE_PATH, "--seed", kSeed,
                                       "--track", "num_items=3,density=50", "--json"});
  EXPECT_EQ(submitting.status, 0) << submitting.err;
  EXPECT_TRUE(submitting.out.starts_with(R"({"outcome":"ok","budget":1000000000000,)"))
      << submitting.out;
  // Each solution scored against the challenge: the second one is too heavy.
  const std::string scored =
      R"j(},"solutions":[{"items":[0,2],"value":10},)j"
      R"j({"items":[1],"error":"Total weight (20) exceeded max weight (19)"}],)j"
      R"j("best_value":10,"wall_time_ms":)j";
  // The raw string needs the delimiter j because its text holds )" after the 19, which would end a
  // plain one. The first solution is worth 10 and the second weighs 20 against a limit of 19, so
  // the latter has an error in place of a value and best_value is 10.
  EXPECT_NE(submitting.out.find(scored), std::string::npos) << submitting.out;
}

// The module's build note, as one object of its keys; null for a module without one.
TEST(VemtTest, RunJsonShowsTheModulesBuild) {
  const Outcome noted = run_vemt({"run", VEMT_BYPASSING_MODULE_PATH, "--seed", kSeed, "--track",
                                  "num_items=3,density=50", "--json", "--unchecked"});
  EXPECT_EQ(noted.status, 0) << noted.err;
  // The end of the output is compared whole, so build and unchecked have to be the last two keys,
  // in this order, before the line feed.
  EXPECT_TRUE(noted.out.ends_with(
      R"(,"build":{"compiler":"fixture-cc 1.0","pass":"fixture","flags":"-O2 -g"},)"
      R"("unchecked":true})"
      "\n"))
      << noted.out;

  const Outcome plain = run_vemt({"run", VEMT_SUBMITTING_MODULE_PATH, "--seed", kSeed, "--track",
                                  "num_items=3,density=50", "--json", "--in-process"});
  EXPECT_NE(plain.out.find(R"(,"build":)"), std::string::npos) << plain.out;
}

// A generated challenge reads back in `vemt run` and `vemt evaluate`, which takes a solution
// in each of its three forms; evaluation errors are a result (status 1), not bad input.
TEST(VemtTest, SeedPrintsAFreshSeedThatGenerateAccepts) {
  const Outcome first = run_vemt({"seed"});
  const Outcome second = run_vemt({"seed"});
  ASSERT_EQ(first.status, 0) << first.err;
  // 64 digits and the line feed. The search below then finds its first character that is no
  // lower-case hex digit at 64, the line feed itself.
  ASSERT_EQ(first.out.size(), 65u) << first.out;
  EXPECT_EQ(first.out.find_first_not_of("0123456789abcdef"), 64u) << first.out;
  EXPECT_EQ(first.out.back(), '\n');
  // Two random seeds of 256 bits are equal so rarely that equality here would mean the seed is
  // fixed.
  EXPECT_NE(first.out, second.out);
  const std::string seed = first.out.substr(0, 64);
  EXPECT_EQ(run_vemt({"generate", "--seed", seed, "--track", "num_items=1,density=0"}).status, 0);
}

TEST(VemtTest, GeneratedChallengeRunsAndEvaluates) {
  const Outcome generated =
      run_vemt({"generate", "--seed", kSeed, "--track", "num_items=4,density=50"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  const std::string challenge = in_scratch("challenge.json");
  write_file(challenge, generated.out);
  // Status 1 is the shipped module's own error; a challenge that could not be read back would give
  // 2.
  EXPECT_EQ(run_vemt({"run", kModule, "--challenge", challenge}).status, 1);

  const std::string text = vemt_challenges::knapsack::encode_solution_text({.items = {}});
  // The empty solution comes in three forms: a JSON object, the encoded text by itself with a line
  // feed, and that text as a JSON string. Each is worth 0. With 4 items the valid numbers are 0 to
  // 3, so item 4 is the first one out of bounds.
  const struct {
    const char* file;
    std::string contents;
    int status;
    std::string out;
  } cases[] = {
      {"empty.json", R"({"items": []})", 0, "0\n"},
      {"empty.txt", text + "\n", 0, "0\n"},
      {"empty_string.json", "\"" + text + "\"", 0, "0\n"},
      {"duplicate.json", R"({"items": [1, 1]})", 1, "Duplicate items selected.\n"},
      {"out_of_bounds.json", R"({"items": [4]})", 1, "Item (4) is out of bounds\n"},
  };
  for (const auto& c : cases) {
    write_file(in_scratch(c.file), c.contents);
    const Outcome run =
        run_vemt({"evaluate", "--challenge", challenge, "--solution", in_scratch(c.file)});
    EXPECT_EQ(run.status, c.status) << c.file << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.file;
  }
}

// Takes 3 bytes at a time as one 24-bit number and writes it as four 6-bit digits. The last group
// may be short: the single byte 0x4D becomes 0x4D0000, whose first two digits are 19 and 16, and
// gives TQ==.
std::string base64(const std::string& bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      // The cast to an unsigned byte matters for values from 0x80 on: a signed char would be
      // widened with ones and overwrite the bytes already in group.
      group = group << 8 | (i < n ? static_cast<std::uint8_t>(bytes[at + i]) : 0);
    }
    // n bytes need n + 1 digits, hence k <= n; the remaining places of the four are filled with =.
    for (std::size_t k = 0; k < 4; ++k)
      text += k <= n ? kAlphabet[group >> (18 - 6 * k) & 63] : '=';
  }
  return text;
}

// Raw deflate of `bytes`, ending byte-aligned with no reference to what came before, so that
// pieces made this way can be repeated and joined into one stream.
std::string deflate_piece(z_stream& stream, const std::string& bytes, int flush) {
  // deflateBound does not promise room for the marker a flush adds, so 64 bytes are added to let
  // one call take the whole input.
  std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_NE(deflate(&stream, flush), Z_STREAM_ERROR);
  // Input left over would mean that out was too small and the piece is incomplete.
  EXPECT_EQ(stream.avail_in, 0u);
  out.resize(out.size() - stream.avail_out);
  return out;
}

// The solution bomb: a 1.4 MB text whose record declares 2^27 items and holds them all, 1 GiB
// of zeros. Made from one compressed MiB of zeros repeated, which takes milliseconds.
std::string solution_bomb_text() {
  // 2^27 items of 8 bytes make 2^30 bytes, so kPieces below is 2^30 / 2^20 = 1024.
  constexpr std::uint64_t kItems = std::uint64_t{1} << 27;
  constexpr std::size_t kPiece = 1 << 20;
  constexpr std::size_t kPieces = kItems * 8 / kPiece;
  std::string count(8, '\0');
  // The count goes first in the record, lowest byte first: 2^27 is 0x08000000, so byte 3 is 0x08
  // and the others are 0.
  for (int i = 0; i < 8; ++i) count[i] = static_cast<char>(kItems >> (8 * i));
  const std::string zeros(kPiece, '\0');

  z_stream stream{};
  // Window bits of -15 ask for raw deflate with a 32 KiB window, without the zlib header and
  // checksum. Both are written by hand below, since zlib would sum the input it is given and not
  // the repeated pieces.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string compressed = "\x78\xda";  // zlib header: deflate, 32 KiB window, best compression
  compressed += deflate_piece(stream, count, Z_FULL_FLUSH);
  // Compressed after the count's full flush and ended by another, so this piece refers to nothing
  // before it and can be appended 1024 times.
  const std::string zero_piece = deflate_piece(stream, zeros, Z_FULL_FLUSH);
  for (std::size_t i = 0; i < kPieces; ++i) compressed += zero_piece;
  // Z_FINISH with no input writes the final block that a reader needs to see the end of the
  // stream.
  compressed += deflate_piece(stream, "", Z_FINISH);
  deflateEnd(&stream);

  const auto checksum_of = [](const std::string& bytes) {
    // adler32 with a null pointer gives the starting value, 1, from which the sum over the bytes
    // is then taken.
    return adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                   static_cast<uInt>(bytes.size()));
  };
  uLong checksum = checksum_of(count);
  const uLong zeros_checksum = checksum_of(zeros);
  for (std::size_t i = 0; i < kPieces; ++i) {
    // Joins two checksums as if their data had been read in sequence; kPiece is the length of the
    // second part. This gives the sum of the whole gigabyte after reading one MiB of zeros.
    checksum = adler32_combine(checksum, zeros_checksum, kPiece);
  }
  // The zlib format ends with the checksum, highest byte first, hence the shifts from 24 down to
  // 0.
  for (int shift = 24; shift >= 0; shift -= 8) compressed += static_cast<char>(checksum >> shift);
  return base64(compressed);
}

std::string generated_challenge_file(const char* name, const std::string& track) {
  const Outcome generated = run_vemt({"generate", "--seed", kSeed, "--track", track});
  EXPECT_EQ(generated.status, 0) << generated.err;
  const std::string path = in_scratch(name);
  write_file(path, generated.out);
  return path;
}

// A small text that declares (and holds) 2^27 items is refused at its count: the evaluation
// stays far from the gigabyte the record would take.
TEST(VemtTest, EvaluateRefusesASolutionBombWithinLittleMemory) {
  const std::string challenge =
      generated_challenge_file("bomb_challenge.json", "num_items=100,density=25");
  const std::string bomb = in_scratch("bomb.txt");
  write_file(bomb, solution_bomb_text());
  // Makes sure of the premise first: the file is well below the size limit for input files, so its
  // size cannot be what gets it refused.
  ASSERT_LT(fs::file_size(bomb), 1'500'000u);

  const Outcome run = run_vemt({"evaluate", "--challenge", challenge, "--solution", bomb});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("vemt: '" + bomb +
                                  "' is not a solution: solution text: it declares 134217728 "
                                  "items, more than the 1824 allowed\n"))
      << run.err;
  // The message alone would also fit a reader that unpacks the record and counts afterwards; the
  // peak shows that this did not happen.
  EXPECT_LT(run.peak_rss_kib, kSolutionBombRssLimitKib);

  const Outcome lower = run_vemt(
      {"evaluate", "--challenge", challenge, "--solution", bomb, "--max-solution-items", "1000"});
  EXPECT_EQ(lower.status, 2);
  EXPECT_NE(lower.err.find("more than the 1000 allowed"), std::string::npos) << lower.err;
}

TEST(VemtTest, EvaluateJsonIsOneObjectWithTheValueOrTheError) {
  const std::string challenge =
      generated_challenge_file("json_challenge.json", "num_items=4,density=50");
  const struct {
    const char* file;
    std::string contents;
    int status;
    std::string out;
  } cases[] = {
      {"json_empty.json", R"({"items": []})", 0, "{\"value\":0}\n"},
      {"json_duplicate.json", R"({"items": [1, 1]})", 1,
       "{\"error\":\"Duplicate items selected.\"}\n"},
  };
  for (const auto& c : cases) {
    write_file(in_scratch(c.file), c.contents);
    const Outcome run = run_vemt(
        {"evaluate", "--challenge", challenge, "--solution", in_scratch(c.file), "--json"});
    EXPECT_EQ(run.status, c.status) << c.file << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.file;
  }
}

// A module that runs out of fuel ends its child: the outcome says so with status 87, and the
// report it printed is parsed, not passed on. In process it ends vemt itself. Skipped while the
// module is built without metering, since it then spends no fuel.
TEST(VemtTest, ExhaustedBudgetEndsTheCallWithStatus87) {
  // Finds out first whether the module spends fuel, as without metering it would not run out of a
  // budget of 1.
  const Outcome probe = run_vemt(run_generated({"--json", "--fuel", "1000000"}));
  if (probe.out.find("\"fuel_used\":0,") != std::string::npos) {
    GTEST_SKIP() << "the module spends no fuel: it is built without metering";
  }
  const Outcome isolated = run_vemt(run_generated({"--fuel", "1", "--json"}));
  EXPECT_EQ(isolated.status, 87);
  EXPECT_TRUE(isolated.out.starts_with(R"({"outcome":"out_of_fuel","budget":1,)")) << isolated.out;
  EXPECT_EQ(isolated.err.find("Runtime signature"), std::string::npos) << isolated.err;

  // In process there is no child whose report vemt could parse, so the module's own lines appear
  // on standard output.
  const Outcome in_process = run_vemt(run_generated({"--fuel", "1", "--in-process"}));
  EXPECT_EQ(in_process.status, 87);
  EXPECT_NE(in_process.out.find("\nRuntime signature: "), std::string::npos) << in_process.out;
}

struct EndingCase {
  const char* name;
  std::vector<std::string> args;  // after the module and the challenge
  int status;
  std::string outcome;
};

void PrintTo(const EndingCase& ending_case, std::ostream* out) {
  *out << ending_case.name;
}

class VemtEndingTest : public testing::TestWithParam<EndingCase> {};

// Every ending has its own status, and standard output holds one JSON object whatever the
// module did; what the module printed is on standard error.
TEST_P(VemtEndingTest, HasItsStatusAndOneJsonLine) {
  const EndingCase& param = GetParam();
  std::vector<std::string> args{"run",     VEMT_ENDING_MODULE_PATH,  "--seed", kSeed,
                                "--track", "num_items=3,density=50", "--json"};
  args.insert(args.end(), param.args.begin(), param.args.end());
  const Outcome run = run_vemt(args);
  EXPECT_EQ(run.status, param.status) << run.out << run.err;
  EXPECT_TRUE(run.out.starts_with(R"({"outcome":")" + param.outcome + R"(",)")) << run.out;
  EXPECT_TRUE(run.out.ends_with("}\n")) << run.out;
  // A single line feed, with the text ending in }, rules out lines of the module's mixed into
  // standard output.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
}

// The hyperparameter text tells this module how to end. Several cases need a limit small enough to
// be reached: solutions:20:1 hands over 20 solutions where 5 are allowed, and solutions:20:4 comes
// to 80 items where 10 are. The timeout of 0.2 s keeps the loop case short. The statuses 3 to 7,
// 10 and 87 each belong to one outcome, while ok and solution_limit appear in two cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, VemtEndingTest,
    testing::Values(
        EndingCase{"Ok", {"--hyperparameters", "return"}, 0, "ok"},
        EndingCase{"Error", {"--hyperparameters", "error"}, 1, "error"},
        EndingCase{"OutOfFuel",
                   {"--hyperparameters", "submit_exhaust", "--fuel", "100000"},
                   87,
                   "out_of_fuel"},
        EndingCase{"Crashed", {"--hyperparameters", "crash"}, 3, "crashed"},
        EndingCase{"TimedOut", {"--hyperparameters", "loop", "--timeout", "0.2"}, 4, "timed_out"},
        EndingCase{"MemoryLimit",
                   {"--hyperparameters", "allocate", "--memory-limit", "4000000"},
                   5,
                   "memory_limit"},
        EndingCase{"Tampered", {"--hyperparameters", "tamper"}, 6, "tampered"},
        EndingCase{"Sandbox", {"--hyperparameters", "spawn"}, 7, "sandbox"},
        EndingCase{"Printing", {"--hyperparameters", "print"}, 0, "ok"},
        EndingCase{"SolutionLimit",
                   {"--hyperparameters", "solutions:20:1", "--max-solutions", "5"},
                   10,
                   "solution_limit"},
        EndingCase{
            "SolutionItemsLimitInProcess",
            {"--hyperparameters", "solutions:20:4", "--max-solution-items", "10", "--in-process"},
            10,
            "solution_limit"}),
    [](const testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// Far more than any solver hands over, in both shapes (a few huge solutions, a great many
// small ones), ends the call under the default limits, and the host holds no more than the
// module did.
TEST(VemtTest, SolutionFloodsEndWithinLittleMemory) {
  // The first has 40 solutions of 8000000 items, 64 MB apiece; the second has 2000000 solutions of
  // one item, little data in each but much in the number of them.
  for (const char* flood : {"solutions:40:8000000", "solutions:2000000:1"}) {
    const Outcome run = run_vemt({"run", VEMT_ENDING_MODULE_PATH, "--seed", kSeed, "--track",
                                  "num_items=3,density=50", "--json", "--hyperparameters", flood});
    EXPECT_EQ(run.status, 10) << flood << ": " << run.err;
    EXPECT_TRUE(run.out.starts_with(R"({"outcome":"solution_limit",)")) << flood;
    // The limits would be of little use if vemt gathered the solutions first and counted them
    // later, so the peak is checked as well as the outcome.
    EXPECT_LT(run.peak_rss_kib, kSolutionFloodRssLimitKib) << flood;
  }
}

TEST(VemtTest, ModuleOutputGoesToStandardError) {
  const Outcome run = run_vemt({"run", VEMT_ENDING_MODULE_PATH, "--seed", kSeed, "--track",
                                "num_items=3,density=50", "--hyperparameters", "print"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "the module speaks on standard output\n");
  EXPECT_TRUE(run.out.starts_with("outcome: ok\n")) << run.out;
}

// How vemt's standard error, a pipe, is read in a case: not until vemt has ended, or never
// (its read end closed before vemt starts).
enum class ErrorReader { late, gone };

struct ErrorStreamCase {
  const char* name;
  const char* hyperparameters;
  ErrorReader reader;
  int status;
  std::string outcome;
};

void PrintTo(const ErrorStreamCase& error_case, std::ostream* out) {
  *out << error_case.name;
}

class VemtErrorStreamTest : public testing::TestWithParam<ErrorStreamCase> {};

// Starts vemt with `args` and the descriptor changes of `actions`, which it then destroys.
pid_t spawn_vemt_with(posix_spawn_file_actions_t& actions, const std::vector<std::string>& args) {
  // posix_spawn wants char* without const but does not change the strings. The pointers refer into
  // args, which has to live until the call returns, and the list has to end with a null pointer.
  std::vector<char*> argv{const_cast<char*>(VEMT_COMMAND_PATH)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number, not -1, and leaves pid unspecified when it fails, so -1
  // is set again.
  if (posix_spawn(&pid, VEMT_COMMAND_PATH, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  // Also done after a failed start, so callers must not use or destroy actions again.
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Starts vemt with `args`, standard output to `out_path` and standard error to `error_fd`.
pid_t spawn_vemt_with_errors_to(const std::vector<std::string>& args, const fs::path& out_path,
                                int error_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The copy at 2 made by dup2 does not carry close-on-exec, so it stays open in vemt, while the
  // original error_fd is closed by the exec if it has that flag.
  posix_spawn_file_actions_adddup2(&actions, error_fd, 2);
  return spawn_vemt_with(actions, args);
}

// The exit status of `pid` (128 + the signal that ended it), or -1 after killing it when it
// has not ended within `limit`.
int exit_status_within(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child still runs, so the loop ends as soon as there
  // is a status to take.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      // -1 cannot be an exit status, so the callers' comparisons fail on a hang.
      return -1;
    }
    usleep(10'000);
  }
  // SIGPIPE is signal 13, so a vemt ended by it would show as 141.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A reader of vemt's standard error that lags or went away neither holds vemt past the call's
// time limit and the output's grace second, nor ends it through SIGPIPE, nor changes its
// status or its result on standard output.
TEST_P(VemtErrorStreamTest, NeitherStallsNorEndsVemt) {
  const ErrorStreamCase& param = GetParam();
  int ends[2];
  // With O_CLOEXEC vemt does not inherit either end as it stands. If it held the read end, the
  // pipe would still have a reader and the gone case would test nothing.
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  if (param.reader == ErrorReader::gone) close(ends[0]);
  const fs::path out_path = in_scratch("error_stream_out");
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn_vemt_with_errors_to(
      {"run", VEMT_ENDING_MODULE_PATH, "--seed", kSeed, "--track", "num_items=3,density=50",
       "--json", "--timeout", "2", "--hyperparameters", param.hyperparameters},
      out_path, ends[1]);
  close(ends[1]);
  const int status = exit_status_within(pid, std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - start;
  // Nothing is read from the pipe before this, so in the late case it stays full once the module's
  // chatter has filled it.
  if (param.reader == ErrorReader::late) close(ends[0]);
  EXPECT_EQ(status, param.status);
  // 2 s of --timeout and 1 s of grace for the output, with 1.5 s to spare for starting and ending
  // processes.
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  const std::string out = slurp(out_path);
  EXPECT_TRUE(out.starts_with(R"({"outcome":")" + param.outcome + R"(",)")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// chatter ends at the timeout, hence status 4 with either kind of reader. escape ends by itself,
// so it shows that a lost line leaves a good result at ok and status 0.
INSTANTIATE_TEST_SUITE_P(Cases, VemtErrorStreamTest,
                         testing::Values(ErrorStreamCase{"ChatterToALateReader", "chatter",
                                                         ErrorReader::late, 4, "timed_out"},
                                         ErrorStreamCase{"ChatterToNoReader", "chatter",
                                                         ErrorReader::gone, 4, "timed_out"},
                                         ErrorStreamCase{"OneLineToNoReader", "escape",
                                                         ErrorReader::gone, 0, "ok"}),
                         [](const testing::TestParamInfo<ErrorStreamCase>& info) {
                           return std::string(info.param.name);
                         });

// How vemt's standard output is lost in a case: a pipe whose reader went away before vemt
// starts, or a descriptor closed before it starts.
enum class LostOutput { reader_gone, closed };

struct LostOutputCase {
  const char* name;
  std::vector<std::string> args;
  LostOutput lost;
};

void PrintTo(const LostOutputCase& lost_case, std::ostream* out) {
  *out << lost_case.name;
}

class VemtLostOutputTest : public testing::TestWithParam<LostOutputCase> {};

// Starts vemt with `args`, standard output lost as `lost` and standard error to `err_path`.
pid_t spawn_vemt_with_output_lost(const std::vector<std::string>& args, LostOutput lost,
                                  const fs::path& err_path) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  // Without a read end, a write to the pipe fails with EPIPE or raises SIGPIPE, which is the first
  // kind of loss.
  close(ends[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (lost == LostOutput::closed) {
    // vemt starts with descriptor 1 free, so the next file it opens could get that number and
    // receive the output by mistake. The pipe made above plays no part in this case.
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const pid_t pid = spawn_vemt_with(actions, args);
  close(ends[1]);
  return pid;
}

// A command whose output cannot be written fails with status 2, whether vemt writes it itself
// (run's report) or passes on what the module prints (help's text); a closed descriptor is
// not taken over by a file or socket vemt opens later.
TEST_P(VemtLostOutputTest, IsAnErrorWithStatusTwo) {
  const LostOutputCase& param = GetParam();
  const fs::path err_path = in_scratch("lost_output_err");
  const int status = exit_status_within(
      spawn_vemt_with_output_lost(param.args, param.lost, err_path), std::chrono::seconds(30));
  const std::string err = slurp(err_path);
  EXPECT_EQ(status, 2) << err;
  EXPECT_NE(err.find("vemt: cannot write to standard output\n"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VemtLostOutputTest,
    testing::Values(LostOutputCase{"RunToNoReader", run_generated({}), LostOutput::reader_gone},
                    LostOutputCase{"RunToClosed", run_generated({}), LostOutput::closed},
                    LostOutputCase{"HelpToNoReader", {"help", kModule}, LostOutput::reader_gone},
                    LostOutputCase{"HelpToClosed", {"help", kModule}, LostOutput::closed}),
    [](const testing::TestParamInfo<LostOutputCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace

// The profile's outputs agree with each other and with the call: the folded stacks add up to
// the fuel `vemt run` reports, and the flame graph names the functions.
TEST(VemtTest, ProfileOfTheShippedModuleAddsUpToItsFuel) {
  // The run's status is not checked, since the shipped module ends it with an error; its fuel is
  // reported all the same.
  const Outcome run = run_vemt(run_generated({"--json"}));
  const std::string fuel_key = R"("fuel_used":)";
  const std::size_t fuel_at = run.out.find(fuel_key) + fuel_key.size();
  const std::int64_t fuel = std::stoll(run.out.substr(fuel_at));

  const std::string folded = in_scratch("profile.folded");
  const std::string svg = in_scratch("profile.svg");
  std::vector<std::string> args = run_generated({"--lines", "--folded", folded, "--svg", svg});
  // The same module, seed and track as in the run above, now under profile, so the fuel has to be
  // the same.
  args[0] = "profile";
  const Outcome profile = run_vemt(args);
  // profile gives status 0 although the call it profiles ends in an error, as the JSON form below
  // shows.
  ASSERT_EQ(profile.status, 0) << profile.err;
  EXPECT_NE(profile.out.find("fuel: used " + std::to_string(fuel) + ", "), std::string::npos)
      << profile.out;
  EXPECT_NE(profile.out.find("100.0%          1  entry_point\n"), std::string::npos) << profile.out;
  EXPECT_NE(profile.out.find("  kit/include/vemt_kit/module_kit.hpp:"), std::string::npos)
      << profile.out;

  std::istringstream lines(slurp(folded));
  std::int64_t folded_fuel = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("entry_point")) << line;
    // A folded line is the stack, a space and its fuel. The last space is the one to split at, as
    // function names can hold spaces themselves; a line "entry_point;f 120" adds 120.
    folded_fuel += std::stoll(line.substr(line.rfind(' ') + 1));
  }
  // The sum equals the call's fuel only if a stack's number leaves out the fuel of the functions
  // it calls, which have stacks of their own.
  EXPECT_EQ(folded_fuel, fuel);
  const std::string graph = slurp(svg);
  EXPECT_TRUE(graph.starts_with("<?xml")) << graph.substr(0, 100);
  EXPECT_NE(graph.find("<title>entry_point (" + std::to_string(fuel) + " fuel, 100.00%)</title>"),
            std::string::npos);
  // Drops --lines, --folded and --svg with their paths, leaving the 6 elements run_generated set.
  args.resize(6);  // the command, module and inputs only
  args.push_back("--json");
  const Outcome json = run_vemt(args);
  EXPECT_EQ(json.status, 0) << json.err;
  // The call's own report is nested under outcome, hence the name twice.
  EXPECT_TRUE(json.out.starts_with(R"({"outcome":{"outcome":"error",)")) << json.out;
  for (const std::string& field :
       {R"(,"fuel":)" + std::to_string(fuel) + R"(,"functions":[{"name":")",
        std::string(R"(,"lines":[{"file":")"),
        std::string(R"(],"stacks":[{"frames":["entry_point")")}) {
    EXPECT_NE(json.out.find(field), std::string::npos) << field << "\n" << json.out;
  }
}

TEST(VemtTest, ProfileOfAModuleWithoutTwinSaysHowToBuildOne) {
  const Outcome run = run_vemt({"profile", VEMT_SUBMITTING_MODULE_PATH, "--seed", kSeed, "--track",
                                "num_items=3,density=50"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("has no profile twin ("), std::string::npos) << run.err;
  // Two things decide whether a twin is built, the VEMT_PROFILE_TWINS option and the PROFILE word
  // in vemt_add_module, and the message has to name both.
  EXPECT_NE(run.err.find("unless VEMT_PROFILE_TWINS is OFF, and vemt_add_module(NAME ... PROFILE)"),
            std::string::npos)
      << run.err;
}

// A twin whose profile does not account for its call's fuel is refused, and nothing of the
// profile is shown.
TEST(VemtTest, ProfileThatDoesNotAddUpIsAnError) {
  const std::string folded = in_scratch("lying.folded");
  const Outcome run = run_vemt({"profile", VEMT_LYING_TWIN_PATH, "--seed", kSeed, "--track",
                                "num_items=3,density=50", "--folded", folded});
  // Status 1 and not 2: the command and its module are accepted, and it is the profile that comes
  // out wrong.
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_NE(run.err.find("the profile's functions account for 1 fuel, but the call used "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; the profile is not shown"), std::string::npos) << run.err;
  // The sum has to be checked before the file is written, as a folded file left behind could be
  // taken for a good profile.
  EXPECT_FALSE(fs::exists(folded));
}
