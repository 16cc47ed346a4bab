// A call's life on the host's side: the zygote forks its child, the host passes the child's
// output on, enforces the deadline, reads what the child published, ends and reaps it, and turns
// what happened into one outcome.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "call_ending.hpp"
#include "child_reaping.hpp"
#include "entry_call.hpp"
#include "output_forwarder.hpp"
#include "pipes.hpp"
#include "publication_watch.hpp"
#include "vemt_host/isolated_call.hpp"
#include "zygote.hpp"
#include "zygote_process.hpp"

namespace vemt_host {
namespace {

using internal::classify_publication;
using internal::classify_status;
using internal::count_reports;
using internal::drain;
using internal::is_readable;
using internal::kill_and_reap;
using internal::kLookIntervalMs;
using internal::kOutputGraceMs;
using internal::late_reaper;
using internal::make_pipe;
using internal::open_pidfd;
using internal::Pipe;
using internal::PublicationWatch;
using internal::set_nonblocking;
using internal::UniqueFd;
using Clock = std::chrono::steady_clock;

// The tail of the module's output held back until the end, where the exhaustion report
// ("\nRuntime signature: N\n", at most 42 bytes) would stand; the rest is passed on as it comes.
constexpr std::size_t kHeldBackOutput = 64;

int milliseconds_until(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

}  // namespace

struct RunningCall::State {
  internal::CallKind kind = internal::CallKind::entry_point;
  pid_t pid = -1;
  UniqueFd exited;  // a pidfd: readable once the child has ended
  UniqueFd output;
  UniqueFd errors;
  PublicationWatch watch;
  const vemt_challenges::knapsack::Challenge* challenge = nullptr;
  // The challenge shared for this call alone.
  std::optional<SharedChallenge> own_challenge;
  std::int64_t budget = 0;
  internal::OutputForwarder output_forwarder{STDERR_FILENO};
  internal::OutputForwarder error_forwarder{STDERR_FILENO};
  Clock::time_point started;
  std::optional<Clock::time_point> deadline;
  std::string held_output;
  // Exhaustion reports in the output already passed on.
  std::size_t reports_passed = 0;
  std::optional<int> wait_status;
  std::optional<std::string> load_failure;
  bool reaped_later = false;

  ~State() {
    if (!reaped_later) kill_and_reap(pid, wait_status);
  }

  // Ends a child whose log is final; how it ends then says nothing more, so it is not waited
  // for.
  void end_done_child() {
    ::kill(pid, SIGKILL);
    late_reaper().hand_over(std::move(exited));
    reaped_later = true;
  }

  bool child_exited() const noexcept { return wait_status.has_value() || is_readable(exited); }
  bool past_deadline() const noexcept { return deadline && Clock::now() >= *deadline; }
  bool has_ended() { return load_failure || watch.final || child_exited() || past_deadline(); }

  void pass_on_output(std::string_view bytes) {
    held_output.append(bytes);
    if (held_output.size() <= 2 * kHeldBackOutput) return;
    const std::size_t passed = held_output.size() - kHeldBackOutput;
    reports_passed += count_reports(held_output, passed);
    output_forwarder.pass(std::string_view(held_output).substr(0, passed));
    held_output.erase(0, passed);
  }

  void read_available() {
    if (load_failure) return;
    drain(output, [this](std::string_view bytes) { pass_on_output(bytes); });
    drain(errors, [this](std::string_view bytes) { error_forwarder.pass(bytes); });
    watch.look();
  }

  void add_poll_entries(std::vector<pollfd>& entries) const {
    for (const UniqueFd* fd : {&output, &errors, &watch.wake, &exited}) {
      if (fd->is_open()) entries.push_back({fd->get(), POLLIN, 0});
    }
  }
};

namespace {

using State = RunningCall::State;

// Milliseconds until the earliest deadline among `calls`, for poll; -1 for none.
int poll_timeout(std::span<State* const> calls) {
  std::optional<Clock::time_point> earliest;
  bool looking = false;
  for (const State* call : calls) {
    looking = looking || call->watch.wake_closed;
    if (call->deadline && (!earliest || *call->deadline < *earliest)) earliest = call->deadline;
  }
  int wait = -1;
  if (earliest) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now());
    wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
  }
  if (looking) wait = wait < 0 ? kLookIntervalMs : std::min(wait, kLookIntervalMs);
  return wait;
}

// Polls the descriptors of `calls` until one of them has ended; returns its index.
std::size_t wait_until_one_ends(std::span<State* const> calls) {
  std::vector<pollfd> entries;
  for (;;) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      calls[i]->read_available();
      if (calls[i]->has_ended()) return i;
    }
    entries.clear();
    for (const State* call : calls) call->add_poll_entries(entries);
    if (poll(entries.data(), entries.size(), poll_timeout(calls)) < 0 && errno != EINTR) {
      // Nothing left to wait on would be a fault of this file; end the first call.
      return 0;
    }
  }
}

vemt::Error start_failure(std::string_view what) {
  return vemt::Error::formatted("cannot start the call's child: " + std::string(what) + ": " +
                                std::strerror(errno));
}

std::uint64_t cpu_seconds_of(const std::optional<std::chrono::nanoseconds>& timeout) {
  if (!timeout) return 0;
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(*timeout).count()) + 1;
}

// A memory file holding `text`.
std::optional<UniqueFd> text_file(std::string_view text) {
  UniqueFd fd(memfd_create("vemt-text", MFD_CLOEXEC));
  if (!fd.is_open()) return std::nullopt;
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t written = ::write(fd.get(), text.data() + at, text.size() - at);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return std::nullopt;
    at += static_cast<std::size_t>(written);
  }
  return fd;
}

// Sends the request and its descriptors; returns the child's process id.
vemt::Result<pid_t> ask_for_child(Zygote::Process& zygote, const internal::CallMessage& message,
                                  std::span<const int> descriptors) {
  char control[CMSG_SPACE(sizeof(int) * internal::kMaxCallDescriptors)] = {};
  iovec data{const_cast<internal::CallMessage*>(&message), sizeof message};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
  cmsghdr* rights = CMSG_FIRSTHDR(&header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
  std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());

  const std::lock_guard lock(zygote.channel_lock);
  ssize_t sent = 0;
  do {
    sent = sendmsg(zygote.channel.get(), &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != sizeof message) return start_failure("the zygote does not take requests");
  internal::CallAnswer answer;
  ssize_t got = 0;
  do {
    got = recv(zygote.channel.get(), &answer, sizeof answer, 0);
  } while (got < 0 && errno == EINTR);
  if (got != sizeof answer) return start_failure("the zygote does not answer");
  if (answer.pid < 0) {
    errno = answer.error;
    return start_failure("fork");
  }
  return answer.pid;
}

}  // namespace

vemt::Result<RunningCall> Zygote::start_call(internal::CallKind kind,
                                             const SharedChallenge* challenge,
                                             const CallRequest& request,
                                             const IsolationOptions& options) const {
  if (process_->owner != getpid()) {
    const vemt::Result<Zygote>& own = zygote_of_this_fork();
    if (!own) return vemt::Error::formatted(std::string(own.error().message()));
    return own.value().start_call(kind, challenge, request, options);
  }
  late_reaper().reap_ended();
  auto call = std::make_unique<State>();
  call->kind = kind;
  call->budget = request.budget;
  call->challenge = challenge != nullptr ? &challenge->challenge() : nullptr;
  call->started = Clock::now();
  if (process_->load_failure) {
    call->load_failure = process_->load_failure;
    return RunningCall(std::move(call));
  }
  std::optional<Pipe> output = make_pipe();
  std::optional<Pipe> errors = make_pipe();
  std::optional<Pipe> wake = make_pipe();
  if (!output || !errors || !wake) return start_failure("pipe");
  if (!set_nonblocking(output->read) || !set_nonblocking(errors->read) ||
      !set_nonblocking(wake->read) || !set_nonblocking(wake->write)) {
    return start_failure("fcntl");
  }
  // The child stops the module at the first solution past a bound; the reader holds the log
  // to the same bounds whatever the child does.
  const internal::SolutionCounter counter(
      request.solution_limits, call->challenge != nullptr ? call->challenge->num_items : 0);
  call->watch.reader = internal::RecordReader(counter);
  std::optional<UniqueFd> text;
  if (request.hyperparameter_text) {
    text = text_file(*request.hyperparameter_text);
    if (!text) return start_failure("memfd_create");
  }
  const internal::CallMessage message{
      .kind = kind,
      .sandbox = options.sandbox,
      .has_text = text.has_value(),
      .has_memory_limit = options.memory_limit.has_value(),
      .budget = request.budget,
      .memory_limit = options.memory_limit.value_or(0),
      .cpu_seconds = cpu_seconds_of(options.timeout),
      .max_solutions = counter.max_solutions(),
      .max_solution_items = counter.max_items(),
  };
  std::vector<int> descriptors = {output->write.get(), errors->write.get(), wake->write.get()};
  if (text) descriptors.push_back(text->get());
  if (challenge != nullptr) descriptors.push_back(challenge->image_fd());
  vemt::Result<pid_t> pid = ask_for_child(*process_, message, descriptors);
  if (!pid) return std::move(pid).error();
  call->pid = pid.value();
  call->exited = open_pidfd(call->pid);
  if (!call->exited.is_open()) return start_failure("pidfd_open");
  if (options.timeout) call->deadline = call->started + *options.timeout;
  call->output = std::move(output->read);
  call->errors = std::move(errors->read);
  call->watch.pid = call->pid;
  call->watch.wake = std::move(wake->read);
  call->output_forwarder = internal::OutputForwarder(options.module_output_fd);
  call->error_forwarder = internal::OutputForwarder(options.module_error_fd);
  return RunningCall(std::move(call));
}

vemt::Result<RunningCall> Zygote::start(const SharedChallenge& challenge,
                                        const CallRequest& request,
                                        const IsolationOptions& options) const {
  return start_call(internal::CallKind::entry_point, &challenge, request, options);
}

vemt::Result<RunningCall> Zygote::start(const vemt_challenges::knapsack::Challenge& challenge,
                                        const CallRequest& request,
                                        const IsolationOptions& options) const {
  if (process_->load_failure)
    return start_call(internal::CallKind::entry_point, nullptr, request, options);
  vemt::Result<SharedChallenge> shared = SharedChallenge::share(challenge);
  if (!shared) return std::move(shared).error();
  vemt::Result<RunningCall> call =
      start_call(internal::CallKind::entry_point, &shared.value(), request, options);
  if (call) call.value().state_->own_challenge = std::move(shared).value();
  return call;
}

vemt::Result<RunningCall> Zygote::start_help(const IsolationOptions& options) const {
  // help has no budget of its own: it must not run out while it prints.
  return start_call(internal::CallKind::help, nullptr, {.budget = internal::kHostWorkBudget},
                    options);
}

RunningCall::RunningCall(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
RunningCall::RunningCall(RunningCall&& other) noexcept = default;
RunningCall& RunningCall::operator=(RunningCall&& other) noexcept = default;
RunningCall::~RunningCall() = default;

pid_t RunningCall::pid() const noexcept {
  return state_->pid;
}

bool RunningCall::ended() const noexcept {
  return state_->has_ended();
}

void RunningCall::read_available() {
  state_->read_available();
}

CallOutcome RunningCall::finish() {
  State& call = *state_;
  CallOutcome outcome;
  outcome.budget = call.budget;
  if (call.load_failure) {
    outcome.ending = Ending::load_failed;
    outcome.meters_known = false;
    outcome.failure = call.load_failure;
    return outcome;
  }
  State* const calls[] = {&call};
  wait_until_one_ends(calls);
  const bool done = call.watch.look_now();
  const bool timed_out = !done && !call.child_exited();
  // A call past its deadline still shows the solutions it handed over so far: its log is read
  // while the child is there to be read.
  if (timed_out) call.watch.read_partial();
  if (done) {
    // Everything it wrote is in the pipes: its log turns final only after its last write.
    call.end_done_child();
  } else {
    kill_and_reap(call.pid, call.wait_status);
  }
  // Whatever the child wrote before it ended is in the pipes now.
  call.read_available();

  internal::ChildReport& report = call.watch.reader.report();
  if (call.watch.final) {
    call.watch.reader.finish();
    classify_publication(outcome, report, call.held_output, call.reports_passed);
  } else if (timed_out) {
    outcome.ending = Ending::timed_out;
    outcome.meters_known = false;
  } else {
    classify_status(outcome, *call.wait_status, call.deadline.has_value());
  }
  call.output_forwarder.pass(call.held_output);
  call.held_output.clear();
  // One grace for both streams: they usually go to the same reader.
  const Clock::time_point grace_end = Clock::now() + std::chrono::milliseconds(kOutputGraceMs);
  call.output_forwarder.finish(milliseconds_until(grace_end));
  call.error_forwarder.finish(milliseconds_until(grace_end));
  outcome.output_lost = call.output_forwarder.failed();
  for (vemt_challenges::knapsack::Solution& solution : report.solutions) {
    outcome.solutions.push_back({.solution = std::move(solution)});
  }
  outcome.extra_record = std::move(report.extra);
  outcome.wall_time_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - call.started).count();
  if (call.challenge != nullptr) score_solutions(outcome, *call.challenge);
  return outcome;
}

std::size_t wait_for_any(std::span<RunningCall> calls) {
  std::vector<State*> states;
  states.reserve(calls.size());
  for (RunningCall& call : calls) states.push_back(call.state_.get());
  return wait_until_one_ends(states);
}

}  // namespace vemt_host
