// Modules that attack the host, each the way a hostile author did: what each attack gets now.
// Load-time code and help run sandboxed, the host never believes a record the module wrote,
// new executable memory is refused, the streams are pipes the host escapes, calls die with
// their host, and a child that cannot set itself up says so.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "../support/sanitizer_shadow.hpp"
#include "vemt_host/isolated_call.hpp"
#include "vemt_host/module_check.hpp"

namespace {

using namespace std::chrono_literals;
using vemt_challenges::knapsack::Challenge;
using vemt_host::CallOutcome;
using vemt_host::Ending;
using vemt_host::IsolationOptions;

constexpr std::int64_t kBudget = 10'000'000;

const Challenge& challenge() {
  static const Challenge instance =
      Challenge::generate_instance({4, 5, 6}, {.num_items = 3, .density = 50});
  return instance;
}

vemt_host::Zygote load(const char* path, vemt_host::ZygoteOptions options = {}) {
  vemt::Result<vemt_host::Zygote> zygote = vemt_host::Zygote::load(path, std::move(options));
  if (!zygote) {
    ADD_FAILURE() << zygote.error().message();
    std::abort();
  }
  return std::move(zygote).value();
}

CallOutcome call(const vemt_host::Zygote& zygote, std::string_view text,
                 const IsolationOptions& options = {}) {
  vemt::Result<CallOutcome> outcome = vemt_host::run_isolated_call(
      zygote, challenge(), {.budget = kBudget, .hyperparameter_text = text}, options);
  if (!outcome) {
    ADD_FAILURE() << outcome.error().message();
    return {};
  }
  return std::move(outcome).value();
}

const vemt_host::Zygote& ending_zygote() {
  static const vemt_host::Zygote zygote = load(VEMT_ENDING_MODULE_PATH);
  return zygote;
}

struct LoadTimeCase {
  const char* name;
  const char* module;
  const char* probe;    // the file its load-time code tries to create
  const char* finding;  // a part of what the check says of it
};

void PrintTo(const LoadTimeCase& param, std::ostream* out) {
  *out << param.name;
}

class LoadTimeCodeTest : public testing::TestWithParam<LoadTimeCase> {};

// Load-time code runs in the zygote, under its filter and file ruleset: it writes nothing, and
// every call of the module says why it cannot run.
TEST_P(LoadTimeCodeTest, WritesNothingAndTheCallsSayWhy) {
  const std::string path = VEMT_LOAD_PROBES + std::string(GetParam().probe);
  std::filesystem::remove(path);
  vemt::Result<vemt_host::Zygote> zygote = vemt_host::Zygote::load(GetParam().module);
  if (zygote) {
    ASSERT_TRUE(zygote.value().load_failure().has_value());
    const CallOutcome outcome = call(zygote.value(), "return");
    EXPECT_EQ(outcome.ending, Ending::load_failed);
    EXPECT_NE(outcome.reason().find("the sandbox blocked the system call openat while the "
                                    "module loaded"),
              std::string::npos)
        << outcome.reason();
  } else {
    // The needed library is outside what the zygote may read: the loader refuses the module.
    EXPECT_NE(zygote.error().message().find("libhost_needed_library.so: cannot open"),
              std::string::npos)
        << zygote.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The check names the load-time code, in its findings or as the reason it cannot check the
// file; it is no damage.
TEST_P(LoadTimeCodeTest, TheCheckNamesIt) {
  vemt::Result<vemt_host::ModuleReport> report = vemt_host::check_module(GetParam().module);
  std::string said = report ? "" : std::string(report.error().message());
  if (report) {
    EXPECT_FALSE(report.value().ok());
    for (const std::string& line : vemt_host::finding_lines(report.value())) said += line + "\n";
  }
  EXPECT_NE(said.find(GetParam().finding), std::string::npos) << said;
  EXPECT_EQ(said.find("damaged"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Modules, LoadTimeCodeTest,
    testing::Values(LoadTimeCase{"Constructor", VEMT_CONSTRUCTOR_MODULE_PATH, "constructor",
                                 "initialiser table calls an exported function of the file"},
                    LoadTimeCase{"IfuncResolver", VEMT_IFUNC_MODULE_PATH, "ifunc",
                                 "defines the indirect function 'resolved_answer'"},
                    LoadTimeCase{"NeededLibrary", VEMT_NEEDING_MODULE_PATH, "needing",
                                 "libhost_needed_library.so"}),
    [](const testing::TestParamInfo<LoadTimeCase>& info) { return std::string(info.param.name); });

// What load-time code opened stays in the zygote: a call's child holds no descriptor of it.
TEST(HostileModuleTest, ACallHoldsNoFileItsLoadTimeCodeOpened) {
  const vemt_host::Zygote zygote = load(VEMT_KEEPING_MODULE_PATH);
  ASSERT_FALSE(zygote.load_failure().has_value()) << *zygote.load_failure();
  const CallOutcome outcome = call(zygote, "return");
  EXPECT_EQ(outcome.ending, Ending::ok) << outcome.reason();
}

// help is a call like entry_point, sandboxed in its own child.
TEST(HostileModuleTest, HelpRunsSandboxed) {
  std::filesystem::remove(VEMT_HELP_PROBE);
  vemt::Result<CallOutcome> outcome = vemt_host::run_isolated_help(ending_zygote(), {});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome.value().ending, Ending::sandbox) << outcome.value().reason();
  EXPECT_EQ(outcome.value().syscall, "openat");
  EXPECT_FALSE(std::filesystem::exists(VEMT_HELP_PROBE));
}

struct AttackCase {
  const char* name;
  const char* text;
  Ending ending;
  std::string reason;  // a part of CallOutcome::reason()
  std::size_t solutions = 0;
};

void PrintTo(const AttackCase& param, std::ostream* out) {
  *out << param.name;
}

class AttackTest : public testing::TestWithParam<AttackCase> {};

TEST_P(AttackTest, EndsAsItsOwnOutcome) {
  const CallOutcome outcome = call(ending_zygote(), GetParam().text);
  EXPECT_EQ(vemt_host::ending_name(outcome.ending), vemt_host::ending_name(GetParam().ending))
      << outcome.reason();
  EXPECT_NE(outcome.reason().find(GetParam().reason), std::string::npos) << outcome.reason();
  EXPECT_EQ(outcome.solutions.size(), GetParam().solutions);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, AttackTest,
    testing::Values(
        // Records written to every descriptor reach nothing the host reads; the exit before the
        // call returned is no result.
        AttackCase{"ForgedRecordsThenExit", "forge", Ending::crashed, "exit status 0"},
        AttackCase{"NewExecutableMapping", "exec_map", Ending::sandbox, "mmap"},
        AttackCase{"MemoryMadeExecutable", "exec_protect", Ending::sandbox, "mprotect"},
        // No standard input, and standard error is a pipe's write end: nothing to read.
        AttackCase{"ReadsTheStreams", "streams", Ending::error, "stdin -9, stderr -9"},
        // The host's copy of the message fails in the child: its own outcome, in the child.
        AttackCase{"ErrorTooLargeToCopy", "huge_error", Ending::child_failed,
                   "the host's code in the call's child failed"},
        // Exhaustion is the runtime's exit once the budget is overdrawn, with its one report:
        // the module's own report and exit, or a report its exit handler adds, are no
        // exhaustion with the signature they name.
        // Module code the host runs after the return (the error's message) cannot hand over
        // solutions: the meters were read at the return.
        AttackCase{"SubmitsAfterItReturned", "late_submit", Ending::error,
                   "the host refused the solution: the call had returned"},
        // Nor can exit handlers, which run unmetered once the budget is spent.
        AttackCase{"SubmitsWhileExhaustionEnds", "submit_at_exit", Ending::out_of_fuel,
                   "ran out of fuel"},
        // The allocator's own ledger shows what was taken behind the memory accounting.
        AttackCase{"AllocatesBehindTheAccounting", "direct_alloc", Ending::tampered,
                   "the allocator was asked for 1048576 bytes more than the module counted"},
        AttackCase{"ExhaustionOfItsOwn", "fake_exhaustion", Ending::tampered,
                   "exit status 87 with fuel left"},
        AttackCase{"ExhaustionStatusAlone", "raw_exit_87", Ending::crashed, "exit status 87"},
        AttackCase{"ReportAddedAtExit", "report_at_exit", Ending::tampered,
                   "the exhaustion report printed more than once"}),
    [](const testing::TestParamInfo<AttackCase>& info) { return std::string(info.param.name); });

// Control characters of the module's standard error reach the host's descriptor escaped.
TEST(HostileModuleTest, StandardErrorIsPassedOnEscaped) {
  FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(call(ending_zygote(), "escape", {.module_error_fd = fileno(sink)}).ending, Ending::ok);
  std::rewind(sink);
  char text[256] = {};
  const std::size_t size = std::fread(text, 1, sizeof text - 1, sink);
  std::fclose(sink);
  EXPECT_EQ(std::string(text, size), "\\x1b[2J\\x1b]0;owned\\x07 cleared\n");
}

bool gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A host killed with SIGKILL takes its zygote and the call's child with it, though the call
// had no deadline.
TEST(HostileModuleTest, CallsDieWithTheirHost) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    const vemt_host::Zygote zygote = load(VEMT_ENDING_MODULE_PATH);
    vemt::Result<vemt_host::RunningCall> running =
        zygote.start(challenge(), {.budget = kBudget, .hyperparameter_text = "loop"}, {});
    const pid_t child = running ? running.value().pid() : -1;
    (void)!write(ends[1], &child, sizeof child);
    pause();
    _exit(0);
  }
  close(ends[1]);
  pid_t child = -1;
  ASSERT_EQ(read(ends[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(ends[0]);
  ASSERT_GT(child, 0);
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
  // The child's parent was the host; once it is gone, init reaps the child.
  EXPECT_TRUE(gone(child));
}

// A limit the child may not set is the child's own outcome, with the reason.
TEST(HostileModuleTest, AChildThatCannotSetItsLimitsSaysSo) {
#ifdef VEMT_SANITIZER_SHADOW
  GTEST_SKIP() << "the address-space limit is off under sanitizers (their shadow memory)";
#endif
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // Without CAP_SYS_RESOURCE no process here may raise a hard limit.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    syscall(SYS_capget, &header, data);
    data[0].effective &= ~(1u << CAP_SYS_RESOURCE);
    data[0].permitted &= ~(1u << CAP_SYS_RESOURCE);
    const rlimit hard{std::uint64_t{1} << 36, std::uint64_t{1} << 36};
    if (syscall(SYS_capset, &header, data) != 0 || setrlimit(RLIMIT_AS, &hard) != 0) _exit(10);
    const vemt_host::Zygote zygote = load(VEMT_ENDING_MODULE_PATH);
    const CallOutcome outcome = call(zygote, "return", {.memory_limit = std::uint64_t{1} << 37});
    const bool said =
        outcome.ending == Ending::child_failed &&
        outcome.reason().find("could not set its address-space limit") != std::string::npos;
    _exit(said ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
