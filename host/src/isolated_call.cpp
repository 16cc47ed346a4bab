// Isolated calls: the parent's side. It forks the child, reads its records and its standard
// output as they arrive, enforces the deadline, reaps the child and turns what happened into
// one outcome.
#include "vemt_host/isolated_call.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "call_child.hpp"
#include "call_records.hpp"
#include "sandbox.hpp"
#include "unique_fd.hpp"
#include "vemt_host/descriptor_io.hpp"

namespace vemt_host {
namespace {

using internal::UniqueFd;
using Clock = std::chrono::steady_clock;

// The tail of the module's output held back until the end, where the exhaustion report
// ("\nRuntime signature: N\n", at most 42 bytes) would stand; the rest is passed on as it comes.
constexpr std::size_t kHeldBackOutput = 64;
constexpr std::string_view kReportPrefix = "\nRuntime signature: ";

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// The signature of an exhaustion report at the very end of `output`, which then loses it.
std::optional<std::uint64_t> take_exhaustion_report(std::string& output) {
  if (!output.ends_with('\n')) return std::nullopt;
  const std::size_t start = output.rfind(kReportPrefix);
  if (start == std::string::npos) return std::nullopt;
  const char* first = output.data() + start + kReportPrefix.size();
  const char* last = output.data() + output.size() - 1;
  std::uint64_t signature = 0;
  const auto [end, error] = std::from_chars(first, last, signature);
  if (error != std::errc() || end != last || first == last) return std::nullopt;
  output.resize(start);
  return signature;
}

}  // namespace

struct RunningCall::State {
  pid_t pid = -1;
  UniqueFd records;
  UniqueFd output;
  UniqueFd exited;  // a pidfd: readable once the child has ended
  const vemt_challenges::knapsack::Challenge* challenge = nullptr;
  std::int64_t budget = 0;
  int module_output_fd = STDERR_FILENO;
  Clock::time_point started;
  std::optional<Clock::time_point> deadline;
  internal::RecordReader reader;
  std::string held_output;
  std::optional<int> wait_status;

  ~State() { reap(true); }

  bool child_exited() const noexcept {
    pollfd entry{exited.get(), POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
  }
  bool past_deadline() const noexcept { return deadline && Clock::now() >= *deadline; }

  void read_from(UniqueFd& fd, bool is_output) {
    char buffer[1 << 16];
    while (fd.is_open()) {
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) {
        fd.reset();
        return;
      }
      const std::string_view bytes(buffer, static_cast<std::size_t>(got));
      if (is_output) {
        pass_on_output(bytes);
      } else {
        reader.feed(bytes);
      }
    }
  }

  void pass_on_output(std::string_view bytes) {
    held_output.append(bytes);
    if (held_output.size() <= 2 * kHeldBackOutput) return;
    const std::size_t passed = held_output.size() - kHeldBackOutput;
    write_all(module_output_fd, std::string_view(held_output).substr(0, passed));
    held_output.erase(0, passed);
  }

  void read_available() {
    read_from(records, false);
    read_from(output, true);
  }

  void add_poll_entries(std::vector<pollfd>& entries) const {
    for (const UniqueFd* fd : {&records, &output, &exited}) {
      if (fd->is_open()) entries.push_back({fd->get(), POLLIN, 0});
    }
  }

  // Waits for the child's end, killing it first if asked; once.
  void reap(bool kill_first) noexcept {
    if (wait_status || pid < 0) return;
    if (kill_first) ::kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    wait_status = status;
  }
};

namespace {

using State = RunningCall::State;

// Milliseconds until the earliest deadline among `calls`, for poll; -1 for none.
int poll_timeout(std::span<State* const> calls) {
  std::optional<Clock::time_point> earliest;
  for (const State* call : calls) {
    if (call->deadline && (!earliest || *call->deadline < *earliest)) earliest = call->deadline;
  }
  if (!earliest) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

bool has_ended(const State& call) {
  return call.child_exited() || call.past_deadline();
}

// Polls the descriptors of `calls` until one of them has ended; returns its index.
std::size_t wait_until_one_ends(std::span<State* const> calls) {
  std::vector<pollfd> entries;
  for (;;) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      calls[i]->read_available();
      if (has_ended(*calls[i])) return i;
    }
    entries.clear();
    for (const State* call : calls) call->add_poll_entries(entries);
    if (poll(entries.data(), entries.size(), poll_timeout(calls)) < 0 && errno != EINTR) {
      // Nothing left to wait on would be a fault of this file; end the first call.
      return 0;
    }
  }
}

// The meters the child sent when the call ended early, if it could.
void take_ending_meters(CallOutcome& outcome, const internal::ChildReport& report) {
  outcome.meters_known = report.ending_meters.has_value();
  if (!report.ending_meters) return;
  outcome.fuel_remaining = report.ending_meters->fuel_remaining;
  outcome.runtime_signature = report.ending_meters->runtime_signature;
  outcome.memory = report.ending_meters->memory;
}

void classify_exit(CallOutcome& outcome, int status, internal::ChildReport& report,
                   std::string& output) {
  const int code = WEXITSTATUS(status);
  if (code == internal::kChildRefused && report.refused_bytes) {
    outcome.ending = Ending::memory_limit;
    outcome.refused_bytes = report.refused_bytes;
    take_ending_meters(outcome, report);
  } else if (code == internal::kChildBlocked && report.blocked_call) {
    outcome.ending = Ending::sandbox;
    outcome.syscall = internal::syscall_name(*report.blocked_call);
    take_ending_meters(outcome, report);
  } else if (code == vemt::kFuelExhaustedExitStatus) {
    const std::optional<std::uint64_t> signature = take_exhaustion_report(output);
    outcome.ending = signature ? Ending::out_of_fuel : Ending::tampered;
    if (!signature) outcome.tamper_reason = "exit status 87 without the exhaustion report";
    take_ending_meters(outcome, report);
    // All of the budget is spent, and the signature is the one the module printed.
    outcome.fuel_remaining = 0;
    outcome.runtime_signature = signature.value_or(0);
  } else if (code == internal::kChildFinished && report.result && !report.broken) {
    outcome.ending = report.error_message ? Ending::error : Ending::ok;
    outcome.error_message = std::move(report.error_message);
    outcome.fuel_remaining = report.result->fuel_remaining;
    outcome.runtime_signature = report.result->runtime_signature;
    outcome.memory = report.result->memory;
    check_meters(outcome);
  } else {
    outcome.ending = Ending::crashed;
    outcome.meters_known = false;
    if (code != internal::kChildFinished) outcome.exit_status = code;
  }
}

}  // namespace

RunningCall::RunningCall(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
RunningCall::RunningCall(RunningCall&& other) noexcept = default;
RunningCall& RunningCall::operator=(RunningCall&& other) noexcept = default;
RunningCall::~RunningCall() = default;

pid_t RunningCall::pid() const noexcept {
  return state_->pid;
}

bool RunningCall::ended() const noexcept {
  return has_ended(*state_);
}

void RunningCall::read_available() {
  state_->read_available();
}

CallOutcome RunningCall::finish() {
  State& call = *state_;
  State* const calls[] = {&call};
  wait_until_one_ends(calls);
  const bool timed_out = !call.child_exited();
  call.reap(timed_out);
  // Whatever the child wrote before it ended is in the pipes now.
  call.read_available();
  call.reader.finish();

  CallOutcome outcome;
  outcome.budget = call.budget;
  internal::ChildReport& report = call.reader.report();
  if (timed_out) {
    outcome.ending = Ending::timed_out;
    outcome.meters_known = false;
  } else if (WIFSIGNALED(*call.wait_status)) {
    outcome.ending = Ending::crashed;
    outcome.meters_known = false;
    outcome.signal = WTERMSIG(*call.wait_status);
  } else {
    classify_exit(outcome, *call.wait_status, report, call.held_output);
  }
  write_all(call.module_output_fd, call.held_output);
  call.held_output.clear();
  for (vemt_challenges::knapsack::Solution& solution : report.solutions) {
    outcome.solutions.push_back({.solution = std::move(solution)});
  }
  outcome.extra_record = std::move(report.extra);
  outcome.wall_time_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - call.started).count();
  score_solutions(outcome, *call.challenge);
  return outcome;
}

std::size_t wait_for_any(std::span<RunningCall> calls) {
  std::vector<State*> states;
  states.reserve(calls.size());
  for (RunningCall& call : calls) states.push_back(call.state_.get());
  return wait_until_one_ends(states);
}

vemt::Result<Zygote> Zygote::load(std::string_view path) {
  vemt::Result<Module> module = Module::load(path);
  if (!module) return std::move(module).error();
  vemt::Result<internal::SandboxFilter> filter = internal::SandboxFilter::build();
  if (!filter) return std::move(filter).error();
  return Zygote(std::move(module).value(),
                std::make_shared<const internal::SandboxFilter>(std::move(filter).value()));
}

namespace {

vemt::Error start_failure(std::string_view what) {
  return vemt::Error::formatted("cannot start the call's child: " + std::string(what) + ": " +
                                std::strerror(errno));
}

bool set_nonblocking(const UniqueFd& fd) {
  const int flags = fcntl(fd.get(), F_GETFL);
  return flags >= 0 && fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

vemt::Result<RunningCall> Zygote::start(const vemt_challenges::knapsack::Challenge& challenge,
                                        const CallRequest& request,
                                        const IsolationOptions& options) const {
  std::optional<Pipe> records = make_pipe();
  std::optional<Pipe> output = make_pipe();
  if (!records || !output) return start_failure("pipe");
  if (!set_nonblocking(records->read) || !set_nonblocking(output->read)) {
    return start_failure("fcntl");
  }
  auto call = std::make_unique<State>();
  call->challenge = &challenge;
  call->budget = request.budget;
  call->module_output_fd = options.module_output_fd;
  // Buffered output would otherwise be written twice, by this process and by the child.
  std::fflush(nullptr);
  call->started = Clock::now();
  if (options.timeout) call->deadline = call->started + *options.timeout;
  const pid_t pid = fork();
  if (pid < 0) return start_failure("fork");
  if (pid == 0) {
    const internal::ChildSetup setup{
        .module = &module_,
        .challenge = &challenge,
        .request = &request,
        .options = &options,
        .filter = options.sandbox ? filter_.get() : nullptr,
        .record_fd = records->write.get(),
        .output_fd = output->write.get(),
    };
    internal::run_call_child(setup);
  }
  call->pid = pid;
  call->exited = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!call->exited.is_open()) return start_failure("pidfd_open");
  call->records = std::move(records->read);
  call->output = std::move(output->read);
  return RunningCall(std::move(call));
}

vemt::Result<CallOutcome> run_isolated_call(const Zygote& zygote,
                                            const vemt_challenges::knapsack::Challenge& challenge,
                                            const CallRequest& request,
                                            const IsolationOptions& options) {
  vemt::Result<RunningCall> call = zygote.start(challenge, request, options);
  if (!call) return std::move(call).error();
  return call.value().finish();
}

}  // namespace vemt_host
