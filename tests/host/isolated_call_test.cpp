// Isolated calls: every way a call can end is an outcome, and the host lives on.
#include "vemt_host/isolated_call.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../support/sanitizer_shadow.hpp"
#include "vemt_challenges/knapsack/mod.hpp"

namespace {

using namespace std::chrono_literals;
using vemt_challenges::knapsack::Challenge;
using vemt_challenges::knapsack::Seed;
using vemt_challenges::knapsack::Solution;
using vemt_challenges::knapsack::Track;
using vemt_host::CallOutcome;
using vemt_host::Ending;
using vemt_host::IsolationOptions;

// Enough for every call that returns; a fixture that exhausts it takes a few milliseconds.
constexpr std::int64_t kBudget = 10'000'000;
// A file the "open:PATH" fixture tries to create, of this process alone.
const std::string& probe_path() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("vemt_probe_" + std::to_string(getpid())))
          .string();
  return path;
}

std::string open_probe() {
  return "open:" + probe_path();
}

const vemt_host::Zygote& zygote_of(const char* path) {
  static std::vector<std::pair<std::string, vemt_host::Zygote>> loaded;
  for (const auto& [loaded_path, zygote] : loaded) {
    if (loaded_path == path) return zygote;
  }
  vemt::Result<vemt_host::Zygote> zygote = vemt_host::Zygote::load(path);
  if (!zygote) {
    ADD_FAILURE() << zygote.error().message();
    std::abort();
  }
  return loaded.emplace_back(path, std::move(zygote).value()).second;
}

const Challenge& small_challenge() {
  static const Challenge challenge =
      Challenge::generate_instance(Seed{1, 2, 3}, Track{.num_items = 3, .density = 50});
  return challenge;
}

CallOutcome call(const char* module_path, std::optional<std::string_view> text,
                 const IsolationOptions& options = {}, std::int64_t budget = kBudget) {
  vemt::Result<CallOutcome> outcome =
      vemt_host::run_isolated_call(zygote_of(module_path), small_challenge(),
                                   {.budget = budget, .hyperparameter_text = text}, options);
  if (!outcome) {
    ADD_FAILURE() << outcome.error().message();
    return {};
  }
  return std::move(outcome).value();
}

struct EndingCase {
  const char* name;
  const char* text;  // null: absent
  IsolationOptions options;
  Ending ending;
  std::string reason;  // a part of CallOutcome::reason()
  const char* module = VEMT_ENDING_MODULE_PATH;
};

void PrintTo(const EndingCase& ending_case, std::ostream* out) {
  *out << ending_case.name;
}

class EndingTest : public testing::TestWithParam<EndingCase> {};

TEST_P(EndingTest, IsReportedAsItsOutcome) {
  const EndingCase& param = GetParam();
#ifdef VEMT_SANITIZER_SHADOW
  if (param.options.memory_limit && std::string_view(param.name).ends_with("BehindTheAccounting")) {
    GTEST_SKIP() << "the address-space limit is off under sanitizers (their shadow memory)";
  }
#endif
  const std::optional<std::string_view> text =
      param.text ? std::optional<std::string_view>(param.text) : std::nullopt;
  const CallOutcome outcome = call(param.module, text, param.options);
  EXPECT_EQ(vemt_host::ending_name(outcome.ending), vemt_host::ending_name(param.ending))
      << outcome.reason();
  std::string reason = param.reason;
#ifdef VEMT_SANITIZER_SHADOW
  // The sanitizer's own report of a fault ends the child its way: by SIGSYS where the report
  // needs files the sandbox keeps closed, or by the sanitizer's exit status.
  if (param.ending == Ending::crashed) reason.clear();
#endif
  EXPECT_NE(outcome.reason().find(reason), std::string::npos) << outcome.reason();
  // Only a signal or the clock stop a child before it can say what it committed.
  EXPECT_EQ(outcome.meters_known,
            param.ending != Ending::crashed && param.ending != Ending::timed_out);
}

IsolationOptions with_timeout() {
  return {.timeout = 200ms};
}
IsolationOptions with_memory_limit() {
  return {.memory_limit = 8u << 20};
}

INSTANTIATE_TEST_SUITE_P(
    Modules, EndingTest,
    testing::Values(
        EndingCase{"Return", "return", {}, Ending::ok, ""},
        EndingCase{"Error", "error", {}, Ending::error, "the fixture failed on purpose"},
        EndingCase{"Exhaust", "exhaust", {}, Ending::out_of_fuel, "ran out of fuel"},
        EndingCase{"LoopForever", "loop", with_timeout(), Ending::timed_out, "time limit"},
        EndingCase{"NullWrite", "crash", {}, Ending::crashed, "SIGSEGV"},
        // The refused request is the 1 MiB block with the module's 16-byte header.
        EndingCase{"AllocatePastTheLimit", "allocate", with_memory_limit(), Ending::memory_limit,
                   "refused a request of 1048592 bytes"},
        // Static data is mapped when the module loads, before any limit: more of it than the
        // limit grants ends the call before it starts.
        EndingCase{"StaticDataPastTheLimit",
                   "return",
                   {.memory_limit = 4096},
                   Ending::memory_limit,
                   "refused a request of"},
        EndingCase{"MapBehindTheAccounting", "map", with_memory_limit(), Ending::crashed,
                   "SIGSEGV"},
        EndingCase{"MallocBehindTheAccounting", nullptr, with_memory_limit(), Ending::error,
                   "malloc found no room for 1 GiB", VEMT_MALLOC_MODULE_PATH},
        EndingCase{"WriteTheBudget", "tamper", {}, Ending::tampered, "above the budget"},
        EndingCase{"OpenAFile", "open:/tmp/vemt_never_created", {}, Ending::sandbox, "openat"},
        EndingCase{"SpawnAProcess", "spawn", {}, Ending::sandbox, "fork"}),
    [](const testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// The limit holds for what the module holds: the refused request is the one that would have
// taken it past. The module counts a request before making it, so its current usage includes
// the refused bytes.
TEST(IsolatedCallTest, MemoryLimitRefusesTheRequestThatWouldPassIt) {
  const std::int64_t limit = 8 << 20;
  const CallOutcome outcome = call(VEMT_ENDING_MODULE_PATH, "allocate",
                                   {.memory_limit = static_cast<std::uint64_t>(limit)});
  ASSERT_EQ(outcome.ending, Ending::memory_limit) << outcome.reason();
  ASSERT_TRUE(outcome.refused_bytes.has_value());
  const auto refused = static_cast<std::int64_t>(*outcome.refused_bytes);
  EXPECT_GT(outcome.memory.current, limit);
  EXPECT_LE(outcome.memory.current - refused, limit);
}

// What the host can see of a call's end: how it ended and every meter it read then.
struct SeenEnding {
  std::string ending;
  std::int64_t fuel_remaining;
  std::uint64_t runtime_signature;
  vemt_host::MemoryCounters memory;
  std::optional<std::uint64_t> refused_bytes;
  bool operator==(const SeenEnding&) const = default;
};

void PrintTo(const SeenEnding& seen, std::ostream* out) {
  *out << seen.ending << ", fuel " << seen.fuel_remaining << ", signature "
       << seen.runtime_signature << ", memory " << seen.memory.current << "/" << seen.memory.total
       << "/" << seen.memory.peak << ", refused " << seen.refused_bytes.value_or(0);
}

SeenEnding seen_ending(const char* module_path, const char* text, std::int64_t budget,
                       std::uint64_t memory_limit) {
  const CallOutcome outcome = call(module_path, text, {.memory_limit = memory_limit}, budget);
  return {std::string(vemt_host::ending_name(outcome.ending)), outcome.fuel_remaining,
          outcome.runtime_signature, outcome.memory, outcome.refused_bytes};
}

// Deferred commits publish nothing at an allocation the allocator grants: a refused request,
// the budget running out and the return to the host must still show what a commit at every
// return shows, whichever of the budget and the memory limit ends the call first.
TEST(IsolatedCallTest, DeferredCommitsEndCallsAsPerReturnCommitsDo) {
  std::set<std::string> endings;
  for (const char* text : {"build", "hold", "allocate"}) {
    for (const std::int64_t budget : {30'000, 700'000, 1'000'000'000}) {
      for (const std::uint64_t limit : {256u << 10, 1u << 20, 3u << 20}) {
        const SeenEnding expected =
            seen_ending(VEMT_PER_RETURN_ENDING_MODULE_PATH, text, budget, limit);
        EXPECT_EQ(seen_ending(VEMT_ENDING_MODULE_PATH, text, budget, limit), expected)
            << text << ", budget " << budget << ", limit " << limit;
        endings.insert(expected.ending);
      }
    }
  }
  EXPECT_EQ(endings, (std::set<std::string>{"error", "memory_limit", "out_of_fuel"}));
}

// The sandbox is what stops them: without it the same calls succeed. Without the call's own
// filter the loading filter still holds them.
TEST(IsolatedCallTest, WithoutTheSandboxFilesAndProcessesAreReachable) {
  EXPECT_EQ(call(VEMT_ENDING_MODULE_PATH, open_probe()).ending, Ending::sandbox);
  EXPECT_EQ(call(VEMT_ENDING_MODULE_PATH, open_probe(), {.sandbox = false}).ending,
            Ending::sandbox);
  EXPECT_FALSE(std::filesystem::exists(probe_path()));

  vemt::Result<vemt_host::Zygote> unconfined =
      vemt_host::Zygote::load(VEMT_ENDING_MODULE_PATH, {.sandbox = false});
  ASSERT_TRUE(unconfined.ok()) << unconfined.error().message();
  const auto call_unconfined = [&](std::string_view text) {
    vemt::Result<CallOutcome> outcome = vemt_host::run_isolated_call(
        unconfined.value(), small_challenge(), {.budget = kBudget, .hyperparameter_text = text},
        {.sandbox = false});
    return outcome ? outcome.value().ending : Ending::child_failed;
  };
  EXPECT_EQ(call_unconfined(open_probe()), Ending::ok);
  EXPECT_TRUE(std::filesystem::exists(probe_path()));
  std::filesystem::remove(probe_path());
  EXPECT_EQ(call_unconfined("spawn"), Ending::ok);
}

// Signals the parent blocks stay deliverable in the child: the sandbox still names the call.
TEST(IsolatedCallTest, ParentsSignalMaskDoesNotReachTheChild) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGSYS);
  sigset_t previous;
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, &previous), 0);
  const CallOutcome outcome = call(VEMT_ENDING_MODULE_PATH, open_probe());
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(outcome.ending, Ending::sandbox) << outcome.reason();
}

// Solutions handed over before the budget ran out are reported, scored, with the outcome.
TEST(IsolatedCallTest, SolutionsBeforeExhaustionAreScored) {
  const CallOutcome outcome = call(VEMT_ENDING_MODULE_PATH, "submit_exhaust");
  EXPECT_EQ(outcome.ending, Ending::out_of_fuel);
  EXPECT_EQ(outcome.fuel_remaining, 0);
  ASSERT_EQ(outcome.solutions.size(), 2u);
  const Challenge& challenge = small_challenge();
  for (const vemt_host::ScoredSolution& scored : outcome.solutions) {
    vemt::Result<std::uint32_t> expected = challenge.evaluate_total_value(scored.solution);
    if (expected) {
      EXPECT_EQ(scored.value, expected.value());
    } else {
      EXPECT_EQ(scored.evaluation_error, std::string(expected.error().message()));
    }
  }
  EXPECT_EQ(outcome.solutions[0].solution, Solution{.items = {0}});
  EXPECT_EQ(outcome.solutions[1].solution, (Solution{.items = {1, 2}}));
}

// A call past its deadline still shows what it handed over before it was stopped.
TEST(IsolatedCallTest, SolutionsBeforeTheDeadlineAreKept) {
  const CallOutcome outcome = call(VEMT_ENDING_MODULE_PATH, "submit_loop", with_timeout());
  EXPECT_EQ(outcome.ending, Ending::timed_out) << outcome.reason();
  ASSERT_EQ(outcome.solutions.size(), 1u);
  EXPECT_EQ(outcome.solutions[0].solution, Solution{.items = {0}});
}

struct SolutionLimitCase {
  const char* name;
  const char* text;
  vemt_host::SolutionLimits limits;
  Ending ending;
  std::size_t kept;
  std::string reason;  // a part of CallOutcome::reason()
};

void PrintTo(const SolutionLimitCase& limit_case, std::ostream* out) {
  *out << limit_case.name;
}

class SolutionLimitsTest : public testing::TestWithParam<SolutionLimitCase> {};

// The same bounds hold in a child and in process: the solutions within them are kept, and the
// call ends at the first one past them with the meters known.
TEST_P(SolutionLimitsTest, EndsTheCallAtTheFirstSolutionPastABound) {
  const SolutionLimitCase& param = GetParam();
  // Handing over 600,000 items costs more than kBudget in a sanitised build, and running out in
  // process would end this test program.
  const vemt_host::CallRequest request{
      .budget = 1'000'000'000, .hyperparameter_text = param.text, .solution_limits = param.limits};
  vemt::Result<CallOutcome> isolated = vemt_host::run_isolated_call(
      zygote_of(VEMT_ENDING_MODULE_PATH), small_challenge(), request, {});
  ASSERT_TRUE(isolated.ok()) << isolated.error().message();
  vemt::Result<vemt_host::Module> module = vemt_host::Module::load(VEMT_ENDING_MODULE_PATH);
  ASSERT_TRUE(module.ok()) << module.error().message();
  const CallOutcome in_process = vemt_host::run_call(module.value(), small_challenge(), request);
  for (const CallOutcome* outcome : {&std::as_const(isolated.value()), &in_process}) {
    EXPECT_EQ(vemt_host::ending_name(outcome->ending), vemt_host::ending_name(param.ending))
        << outcome->reason();
    EXPECT_EQ(outcome->solutions.size(), param.kept);
    EXPECT_NE(outcome->reason().find(param.reason), std::string::npos) << outcome->reason();
    EXPECT_TRUE(outcome->meters_known);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, SolutionLimitsTest,
    testing::Values(SolutionLimitCase{"WithinTheBounds",
                                      "solutions:10:3",
                                      {.solutions = 10, .items = 30, .items_per_item = 0},
                                      Ending::ok,
                                      10,
                                      ""},
                    SolutionLimitCase{"OneSolutionTooMany",
                                      "solutions:50:1",
                                      {.solutions = 10},
                                      Ending::solution_limit,
                                      10,
                                      "handed over more than 10 solutions"},
                    SolutionLimitCase{"ItemsPastTheBound",
                                      "solutions:5:1000",
                                      {.items = 2500, .items_per_item = 0},
                                      Ending::solution_limit,
                                      2,
                                      "handed over more than 2500 items in its solutions"},
                    // 2^20 items and 1024 for each of the challenge's 3.
                    SolutionLimitCase{"DefaultItemsOfTheChallenge",
                                      "solutions:2:600000",
                                      {},
                                      Ending::solution_limit,
                                      1,
                                      "more than 1051648 items"}),
    [](const testing::TestParamInfo<SolutionLimitCase>& info) {
      return std::string(info.param.name);
    });

// Every child starts from the load-time globals, whatever the calls before it did: a call
// leaves the same figures each time.
TEST(IsolatedCallTest, EveryCallStartsFromTheLoadTimeState) {
  const CallOutcome first = call(VEMT_ENDING_MODULE_PATH, "error");
  EXPECT_EQ(call(VEMT_ENDING_MODULE_PATH, "tamper").ending, Ending::tampered);
  const CallOutcome second = call(VEMT_ENDING_MODULE_PATH, "error");
  EXPECT_EQ(first.runtime_signature, second.runtime_signature);
  EXPECT_EQ(first.memory, second.memory);
  EXPECT_EQ(first.fuel_used(), second.fuel_used());
}

// The host process never maps the module: it is loaded in the zygote alone.
TEST(IsolatedCallTest, TheHostNeverMapsTheModule) {
  EXPECT_EQ(call(VEMT_ENDING_MODULE_PATH, "return").ending, Ending::ok);
  std::ifstream maps("/proc/self/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)),
                           std::istreambuf_iterator<char>());
  EXPECT_EQ(mapped.find(std::filesystem::path(VEMT_ENDING_MODULE_PATH).filename().string()),
            std::string::npos);
}

// What the module prints goes to the output descriptor; the exhaustion report does not.
TEST(IsolatedCallTest, ModuleOutputIsPassedOnWithoutTheExhaustionReport) {
  FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  const IsolationOptions options{.module_output_fd = fileno(sink)};
  EXPECT_EQ(call(VEMT_ENDING_MODULE_PATH, "print", options).ending, Ending::ok);
  EXPECT_EQ(call(VEMT_ENDING_MODULE_PATH, "exhaust", options).ending, Ending::out_of_fuel);
  std::rewind(sink);
  char text[256] = {};
  const std::size_t size = std::fread(text, 1, sizeof text - 1, sink);
  std::fclose(sink);
  EXPECT_EQ(std::string(text, size), "the module speaks on standard output\n");
}

// The hook's record reaches the parent after a return and after an exhaustion alike.
TEST(IsolatedCallTest, AfterCallHookSendsOneRecord) {
  vemt::Result<vemt_host::Zygote> zygote = vemt_host::Zygote::load(
      VEMT_ENDING_MODULE_PATH, {.after_call = [](const vemt_host::Module& module) {
        return "total " + std::to_string(module.memory_counters().total);
      }});
  ASSERT_TRUE(zygote.ok()) << zygote.error().message();
  for (const char* text : {"error", "submit_exhaust"}) {
    vemt::Result<CallOutcome> outcome = vemt_host::run_isolated_call(
        zygote.value(), small_challenge(), {.budget = kBudget, .hyperparameter_text = text}, {});
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome.value().extra_record, "total " + std::to_string(outcome.value().memory.total))
        << text;
  }
}

// The address space a call's child starts with, in pages, when the process that calls through
// `zygote` is a fork that maps `ballast` bytes after (or, unprepared, before) its own zygote is
// loaded.
long child_pages_in_fork(const vemt_host::Zygote& zygote, bool prepared, std::size_t ballast) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  const pid_t worker = fork();
  if (worker == 0) {
    if (prepared && zygote.prepare_in_fork()) _exit(1);
    if (mmap(nullptr, ballast, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) ==
        MAP_FAILED) {
      _exit(1);
    }
    vemt::Result<CallOutcome> outcome = vemt_host::run_isolated_call(
        zygote, small_challenge(), {.budget = kBudget, .hyperparameter_text = "return"}, {});
    if (!outcome) _exit(1);
    const std::string pages = outcome.value().extra_record.value_or("");
    _exit(write(ends[1], pages.data(), pages.size()) == static_cast<ssize_t>(pages.size()) ? 0 : 1);
  }
  close(ends[1]);
  char text[32] = {};
  const ssize_t got = read(ends[0], text, sizeof text - 1);
  close(ends[0]);
  int status = 0;
  waitpid(worker, &status, 0);
  return got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::stol(text) : -1;
}

// A fork that prepares its zygote before it grows (a batch worker before its first challenge)
// does not pass what it maps afterwards on to every call's child.
TEST(IsolatedCallTest, AForkPreparedEarlyKeepsItsLaterMemoryFromTheCalls) {
  static std::string pages;
  vemt::Result<vemt_host::Zygote> zygote = vemt_host::Zygote::load(
      VEMT_ENDING_MODULE_PATH, {.sandbox = false,
                                .before_call =
                                    [](const vemt_host::Module&) {
                                      std::ifstream statm("/proc/self/statm");
                                      std::getline(statm, pages, ' ');
                                    },
                                .after_call = [](const vemt_host::Module&) { return pages; }});
  ASSERT_TRUE(zygote.ok()) << zygote.error().message();
  constexpr std::size_t kBallast = std::size_t{1} << 30;
  const long prepared = child_pages_in_fork(zygote.value(), true, kBallast);
  const long unprepared = child_pages_in_fork(zygote.value(), false, kBallast);
  ASSERT_GT(prepared, 0);
  ASSERT_GT(unprepared, 0);
  EXPECT_GT(unprepared - prepared, static_cast<long>(kBallast / 2 / sysconf(_SC_PAGESIZE)));
}

// Children of this process that have ended and are not reaped.
int unreaped_children() {
  int count = 0;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid: comm may hold spaces and parentheses, so it is skipped to its end.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && state == 'Z' && parent == getpid()) ++count;
  }
  return count;
}

// Children ended after their call are reaped as later calls start, not left to pile up. A
// killed child can take a few calls to die on a slow (sanitised) build, hence some slack.
TEST(IsolatedCallTest, EndedChildrenDoNotPileUp) {
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(call(VEMT_ENDING_MODULE_PATH, "return").ending, Ending::ok);
  EXPECT_LE(unreaped_children(), 5);
}

// Calls started together end in any order; each one is collected with its own outcome.
TEST(IsolatedCallTest, ManyCallsRunAtOnce) {
  const vemt_host::Zygote& zygote = zygote_of(VEMT_ENDING_MODULE_PATH);
  const std::string_view texts[] = {"loop", "return", "error", "crash"};
  std::vector<vemt_host::RunningCall> running;
  for (const std::string_view text : texts) {
    vemt::Result<vemt_host::RunningCall> started = zygote.start(
        small_challenge(), {.budget = kBudget, .hyperparameter_text = text}, {.timeout = 300ms});
    ASSERT_TRUE(started.ok()) << started.error().message();
    running.push_back(std::move(started).value());
  }
  std::vector<pid_t> pids;
  for (const vemt_host::RunningCall& call : running) pids.push_back(call.pid());
  std::vector<std::pair<pid_t, Ending>> endings;
  while (!running.empty()) {
    const std::size_t index = vemt_host::wait_for_any(running);
    const pid_t pid = running[index].pid();
    endings.emplace_back(pid, running[index].finish().ending);
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(index));
  }
  const Ending expected[] = {Ending::timed_out, Ending::ok, Ending::error, Ending::crashed};
  ASSERT_EQ(endings.size(), 4u);
  // The loop ends last, at its deadline.
  EXPECT_EQ(endings.back().first, pids[0]);
  for (const auto& [pid, ending] : endings) {
    const auto at = std::find(pids.begin(), pids.end(), pid) - pids.begin();
    EXPECT_EQ(ending, expected[at]) << texts[at];
  }
}

// The call's cost as a budget returns with nothing left, one less runs out: the host's own
// work after the call (the error's message and release) is not charged to it, in a child or in
// this process.
class BudgetSweepTest : public testing::TestWithParam<std::optional<std::string>> {};

TEST_P(BudgetSweepTest, CostReturnsAndOneLessExhausts) {
  const std::optional<std::string>& text = GetParam();
  const CallOutcome probe = call(VEMT_MODULE_PATH, text);
  ASSERT_EQ(probe.ending, Ending::error) << probe.reason();
  const std::int64_t cost = probe.fuel_used();
  if (cost == 0) GTEST_SKIP() << "the module spends no fuel: it is built without metering";

  const CallOutcome exact = call(VEMT_MODULE_PATH, text, {}, cost);
  EXPECT_EQ(exact.ending, Ending::error) << exact.reason();
  EXPECT_EQ(exact.fuel_remaining, 0);
  EXPECT_EQ(exact.runtime_signature, probe.runtime_signature);
  EXPECT_EQ(call(VEMT_MODULE_PATH, text, {}, cost - 1).ending, Ending::out_of_fuel);

  // A copy of the file is a load of its own: the zygote's module is never called here.
  const std::filesystem::path copy =
      std::filesystem::temp_directory_path() / ("vemt_sweep_" + std::to_string(getpid()) + ".so");
  std::filesystem::copy_file(VEMT_MODULE_PATH, copy,
                             std::filesystem::copy_options::overwrite_existing);
  vemt::Result<vemt_host::Module> module = vemt_host::Module::load(copy.string());
  std::filesystem::remove(copy);
  ASSERT_TRUE(module.ok()) << module.error().message();
  testing::internal::CaptureStderr();
  const CallOutcome in_process = vemt_host::run_call(module.value(), small_challenge(),
                                                     {.budget = cost, .hyperparameter_text = text});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(in_process.ending, Ending::error) << in_process.reason();
  EXPECT_EQ(in_process.fuel_remaining, 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, BudgetSweepTest,
                         testing::Values(std::nullopt, std::string("{}"), std::string("[1]")),
                         [](const testing::TestParamInfo<std::optional<std::string>>& info) {
                           if (!info.param) return std::string("Absent");
                           return std::string(*info.param == "{}" ? "EmptyObject" : "Malformed");
                         });

}  // namespace
