// Isolated calls: the host's side. It starts the zygote and waits for the load, asks the
// zygote for a child per call, passes the child's output on, enforces the deadline, reads what
// the child published, ends and reaps it, and turns what happened into one outcome.
#include "vemt_host/isolated_call.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "call_records.hpp"
#include "challenge_image.hpp"
#include "entry_call.hpp"
#include "output_forwarder.hpp"
#include "publication.hpp"
#include "sandbox.hpp"
#include "unique_fd.hpp"
#include "zygote_process.hpp"

namespace vemt_host {
namespace {

using internal::UniqueFd;
using Clock = std::chrono::steady_clock;

// The tail of the module's output held back until the end, where the exhaustion report
// ("\nRuntime signature: N\n", at most 42 bytes) would stand; the rest is passed on as it comes.
constexpr std::size_t kHeldBackOutput = 64;
constexpr std::string_view kReportPrefix = "\nRuntime signature: ";
// How long the output of an ended call may still take to reach a slow reader.
constexpr int kOutputGraceMs = 1000;
// How often a process that closed its wake descriptor is looked at.
constexpr int kLookIntervalMs = 5;
// What one look reads from a pipe at most: a writer that never pauses would otherwise keep the
// host reading past every deadline.
constexpr std::size_t kMaxDrainedBytes = 1u << 20;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

bool set_nonblocking(const UniqueFd& fd) {
  const int flags = fcntl(fd.get(), F_GETFL);
  return flags >= 0 && fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

UniqueFd open_pidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

bool is_readable(const UniqueFd& fd) {
  pollfd entry{fd.get(), POLLIN, 0};
  return fd.is_open() && poll(&entry, 1, 0) == 1;
}

// Reads what a non-blocking descriptor holds, up to kMaxDrainedBytes; false once it is at its
// end.
bool drain(UniqueFd& fd, const std::function<void(std::string_view)>& take) {
  char buffer[1 << 16];
  for (std::size_t drained = 0; fd.is_open() && drained < kMaxDrainedBytes;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    if (got <= 0) {
      fd.reset();
      return false;
    }
    take(std::string_view(buffer, static_cast<std::size_t>(got)));
    drained += static_cast<std::size_t>(got);
  }
  return fd.is_open();
}

int milliseconds_until(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

void kill_and_reap(pid_t pid, std::optional<int>& status) {
  if (status || pid < 0) return;
  ::kill(pid, SIGKILL);
  int result = 0;
  while (waitpid(pid, &result, 0) < 0 && errno == EINTR) {
  }
  status = result;
}

// Children killed once their log was final, reaped when a later call starts: the kernel's
// teardown of a child then overlaps the host's next work instead of holding it up. Each is held
// by its pidfd, which names that process alone, also after some other wait of the host reaped
// it.
class LateReaper {
 public:
  void hand_over(UniqueFd pidfd) {
    const std::lock_guard lock(lock_);
    pidfds_.push_back(std::move(pidfd));
  }
  void reap_ended() {
    const std::lock_guard lock(lock_);
    std::erase_if(pidfds_, [](const UniqueFd& pidfd) {
      siginfo_t info{};
      const int result = waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG);
      // Reaped now, or not this process's to reap (a fork's copy, a child reaped elsewhere).
      return result == 0 ? info.si_pid != 0 : errno != EINTR;
    });
  }

 private:
  std::mutex lock_;
  std::vector<UniqueFd> pidfds_;
};

LateReaper& late_reaper() {
  static LateReaper reaper;
  return reaper;
}

// How many exhaustion reports start in the first `length` bytes of `output`.
std::size_t count_reports(std::string_view output, std::size_t length) {
  std::size_t count = 0;
  for (std::size_t at = output.find(kReportPrefix); at < length;
       at = output.find(kReportPrefix, at + 1)) {
    ++count;
  }
  return count;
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

// Watches a sandboxed process's publication: woken through its wake pipe, or looked at every
// few milliseconds once the process closed that pipe. The log is read into `reader` once, when
// it is final (or, for a call past its deadline, as far as it got).
struct PublicationWatch {
  pid_t pid = -1;
  UniqueFd wake;
  bool wake_closed = false;
  bool final = false;
  internal::RecordReader reader;

  // Reads the log when there is a reason to; true once it is final.
  bool look() {
    if (final) return true;
    const bool woken = drain(wake, [](std::string_view) {});
    if (!woken) wake_closed = true;
    return look_now();
  }
  bool look_now() {
    if (final) return true;
    const vemt::Result<bool> done = internal::publication_final(pid);
    if (!done || !done.value()) return false;
    final = true;
    // A final log says all it will: one that cannot be read whole is broken, not late.
    if (read()) reader.mark_broken();
    return true;
  }
  // What a process that never said it was done published so far.
  void read_partial() {
    if (!final) read();
  }

 private:
  vemt::Status read() {
    return internal::read_publication(pid, [this](std::string_view bytes) {
      reader.feed(bytes);
      return !reader.stopped();
    });
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The zygote.

struct Zygote::Process {
  // The process that loaded the zygote, the only one it serves: the zygote's children are that
  // process's children.
  pid_t owner = -1;
  std::string module_path;
  ZygoteOptions options;
  pid_t pid = -1;
  UniqueFd exited;  // a pidfd: readable once the zygote has ended
  UniqueFd channel;
  std::optional<int> wait_status;
  std::optional<std::string> load_failure;
  // One request and its answer at a time on the channel.
  std::mutex channel_lock;
  // The zygote of a process forked from the owner (a batch worker), loaded on its first call.
  std::optional<vemt::Result<Zygote>> in_fork;
  pid_t in_fork_owner = -1;

  ~Process() {
    if (owner != getpid()) {
      // A fork's copy: the zygote is the owner's to end.
      (void)channel.release();
      (void)exited.release();
      return;
    }
    channel.reset();
    kill_and_reap(pid, wait_status);
  }
};

namespace {

std::string ending_while_loading(const internal::ChildReport& report) {
  if (report.host_failure) return *report.host_failure;
  if (report.blocked_call) {
    return "the sandbox blocked the system call " + internal::syscall_name(*report.blocked_call) +
           " while the module loaded";
  }
  if (report.fatal_signal) {
    return "the module's load-time code ended by " + signal_name(*report.fatal_signal);
  }
  return "the zygote published no ending it knows";
}

std::string status_text(int status) {
  if (WIFSIGNALED(status)) return "was ended by " + signal_name(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// Waits for the zygote's final publication (read into the watch's reader), passing load-time
// output on to standard error. Returns why there is none, if there is none.
std::optional<std::string> wait_for_load(Zygote::Process& zygote, PublicationWatch& watch,
                                         UniqueFd& output, std::chrono::nanoseconds timeout) {
  internal::OutputForwarder forwarder(STDERR_FILENO);
  const auto pass = [&forwarder](std::string_view bytes) { forwarder.pass(bytes); };
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!watch.look()) {
    drain(output, pass);
    if (is_readable(zygote.exited)) {
      drain(output, pass);
      forwarder.finish(kOutputGraceMs);
      kill_and_reap(zygote.pid, zygote.wait_status);
      return "the zygote " + status_text(*zygote.wait_status) + " while the module loaded";
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (watch.look_now()) break;
      forwarder.finish(kOutputGraceMs);
      return "the module did not finish loading within " +
             std::to_string(std::chrono::ceil<std::chrono::seconds>(timeout).count()) + " s";
    }
    std::vector<pollfd> entries = {{zygote.exited.get(), POLLIN, 0}};
    if (watch.wake.is_open()) entries.push_back({watch.wake.get(), POLLIN, 0});
    if (output.is_open()) entries.push_back({output.get(), POLLIN, 0});
    const int wait = static_cast<int>(
        std::min<std::int64_t>(left.count(), watch.wake_closed ? kLookIntervalMs : 1 << 30));
    poll(entries.data(), entries.size(), wait);
  }
  drain(output, pass);
  forwarder.finish(kOutputGraceMs);
  return std::nullopt;
}

// Throws away whatever load-time code wrote to the zygote's end of the channel.
void empty_channel(const UniqueFd& channel) {
  char buffer[1 << 12];
  while (recv(channel.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

vemt::Result<Zygote> Zygote::load(std::string_view path, ZygoteOptions options) {
  const std::string module_path =
      path.find('/') != std::string_view::npos ? std::string(path) : "./" + std::string(path);
  // A file that cannot be a module is refused here, before a zygote whose confinement could
  // only say it may not read it.
  if (vemt::Status problem = Module::file_problem(module_path)) return std::move(*problem);
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    return vemt::Error::formatted(std::string("cannot start the zygote: socketpair: ") +
                                  std::strerror(errno));
  }
  UniqueFd host_end(sockets[0]);
  UniqueFd zygote_end(sockets[1]);
  std::optional<Pipe> wake = make_pipe();
  std::optional<Pipe> output = make_pipe();
  if (!wake || !output || !set_nonblocking(wake->read) || !set_nonblocking(output->read)) {
    return vemt::Error::formatted(std::string("cannot start the zygote: pipe: ") +
                                  std::strerror(errno));
  }
  auto process = std::make_unique<Process>();
  process->owner = getpid();
  process->module_path = module_path;
  process->options = options;
  const internal::ZygoteSetup setup{.module_path = module_path,
                                    .host = getpid(),
                                    .channel = zygote_end.get(),
                                    .wake = wake->write.get(),
                                    .output = output->write.get(),
                                    .options = &options};
  // Buffered output would otherwise be written twice, by this process and by the zygote.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    return vemt::Error::formatted(std::string("cannot start the zygote: fork: ") +
                                  std::strerror(errno));
  }
  if (pid == 0) internal::run_zygote(setup);
  process->pid = pid;
  process->exited = open_pidfd(pid);
  process->channel = std::move(host_end);
  zygote_end.reset();
  wake->write.reset();
  output->write.reset();
  if (!process->exited.is_open()) {
    return vemt::Error::formatted(std::string("cannot start the zygote: pidfd_open: ") +
                                  std::strerror(errno));
  }

  PublicationWatch watch{.pid = pid, .wake = std::move(wake->read)};
  process->load_failure = wait_for_load(*process, watch, output->read, options.load_timeout);
  if (!process->load_failure) {
    watch.reader.finish();
    const internal::ChildReport& report = watch.reader.report();
    if (report.load_refused) return vemt::Error::formatted(*report.load_refused);
    if (!report.loaded || report.broken) process->load_failure = ending_while_loading(report);
  }
  if (process->load_failure) {
    kill_and_reap(process->pid, process->wait_status);
  } else {
    empty_channel(process->channel);
  }
  return Zygote(std::move(process));
}

Zygote::Zygote(std::unique_ptr<Process> process) noexcept : process_(std::move(process)) {}
Zygote::Zygote(Zygote&& other) noexcept = default;
Zygote& Zygote::operator=(Zygote&& other) noexcept = default;
Zygote::~Zygote() = default;

const std::optional<std::string>& Zygote::load_failure() const noexcept {
  return process_->load_failure;
}

// ---------------------------------------------------------------------------------------------
// Shared challenges.

vemt::Result<SharedChallenge> SharedChallenge::share(
    const vemt_challenges::knapsack::Challenge& challenge) {
  vemt::Result<UniqueFd> image = internal::write_challenge_image(challenge);
  if (!image) return std::move(image).error();
  return SharedChallenge(challenge, image.value().release());
}

SharedChallenge::SharedChallenge(SharedChallenge&& other) noexcept
    : challenge_(other.challenge_), image_fd_(std::exchange(other.image_fd_, -1)) {}

SharedChallenge& SharedChallenge::operator=(SharedChallenge&& other) noexcept {
  if (this != &other) {
    if (image_fd_ >= 0) ::close(image_fd_);
    challenge_ = other.challenge_;
    image_fd_ = std::exchange(other.image_fd_, -1);
  }
  return *this;
}

SharedChallenge::~SharedChallenge() {
  if (image_fd_ >= 0) ::close(image_fd_);
}

// ---------------------------------------------------------------------------------------------
// Running calls.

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

void take_meters(CallOutcome& outcome, const internal::Meters& meters) {
  outcome.fuel_remaining = meters.fuel_remaining;
  outcome.runtime_signature = meters.runtime_signature;
  outcome.memory = meters.memory;
}

// The meters the child published when the call ended early, if it could.
void take_ending_meters(CallOutcome& outcome, const internal::ChildReport& report) {
  outcome.meters_known = report.ending_meters.has_value();
  if (report.ending_meters) take_meters(outcome, *report.ending_meters);
}

// Bytes the module got from the allocator behind the accounting make its memory counters
// figures of its choosing.
void refuse_uncounted_requests(CallOutcome& outcome, std::optional<std::uint64_t> bytes) {
  if (!bytes || outcome.ending == Ending::tampered) return;
  outcome.ending = Ending::tampered;
  outcome.tamper_reason = "the allocator was asked for " + std::to_string(*bytes) +
                          " bytes more than the module counted";
}

void mark_crashed(CallOutcome& outcome) {
  outcome.ending = Ending::crashed;
  outcome.meters_known = false;
}

// The outcome from what the child published before it said it was done.
void classify_publication(CallOutcome& outcome, internal::ChildReport& report, std::string& output,
                          std::size_t earlier_reports) {
  if (report.broken) {
    mark_crashed(outcome);
  } else if (report.passed_limit) {
    outcome.ending = Ending::solution_limit;
    outcome.limit_passed = report.passed_limit->text();
    take_ending_meters(outcome, report);
  } else if (report.host_failure) {
    outcome.ending = Ending::child_failed;
    outcome.meters_known = false;
    outcome.failure = std::move(report.host_failure);
  } else if (report.refused_bytes) {
    outcome.ending = Ending::memory_limit;
    outcome.refused_bytes = report.refused_bytes;
    take_ending_meters(outcome, report);
  } else if (report.blocked_call) {
    outcome.ending = Ending::sandbox;
    outcome.syscall = internal::syscall_name(*report.blocked_call);
    take_ending_meters(outcome, report);
  } else if (report.fatal_signal) {
    mark_crashed(outcome);
    outcome.signal = report.fatal_signal;
  } else if (report.exit_status == vemt::kFuelExhaustedExitStatus) {
    // The runtime prints one report, and exits only once a charge took the budget below zero;
    // a second report, or an exit with fuel left, is the module's own.
    const std::size_t reports = earlier_reports + count_reports(output, output.size());
    const bool fuel_left = report.ending_meters && report.ending_meters->fuel_remaining >= 0;
    const std::optional<std::uint64_t> signature = take_exhaustion_report(output);
    outcome.ending =
        signature && reports == 1 && !fuel_left ? Ending::out_of_fuel : Ending::tampered;
    if (fuel_left) {
      outcome.tamper_reason = "exit status 87 with fuel left";
    } else if (!signature) {
      outcome.tamper_reason = "exit status 87 without the exhaustion report";
    } else if (reports != 1) {
      outcome.tamper_reason = "the exhaustion report printed more than once";
    }
    take_ending_meters(outcome, report);
    // All of the budget is spent, and the signature is the one the module printed.
    outcome.fuel_remaining = 0;
    outcome.runtime_signature = signature.value_or(0);
  } else if (report.exit_status) {
    mark_crashed(outcome);
    outcome.exit_status = report.exit_status;
  } else if (report.result) {
    outcome.ending = report.error_message ? Ending::error : Ending::ok;
    outcome.error_message = std::move(report.error_message);
    take_meters(outcome, *report.result);
    check_meters(outcome);
    refuse_uncounted_requests(outcome, report.uncounted_bytes);
  } else {
    mark_crashed(outcome);
  }
}

// The outcome of a child that ended without saying it was done.
void classify_status(CallOutcome& outcome, int status, bool timed) {
  outcome.meters_known = false;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU && timed) {
    outcome.ending = Ending::timed_out;
    return;
  }
  mark_crashed(outcome);
  if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  } else {
    outcome.exit_status = WEXITSTATUS(status);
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

const vemt::Result<Zygote>& Zygote::zygote_of_this_fork() const {
  Process& process = *process_;
  if (process.in_fork_owner != getpid()) {
    process.in_fork.reset();
    process.in_fork = Zygote::load(process.module_path, process.options);
    process.in_fork_owner = getpid();
  }
  return *process.in_fork;
}

vemt::Status Zygote::prepare_in_fork() const {
  if (process_->owner == getpid()) return std::nullopt;
  const vemt::Result<Zygote>& own = zygote_of_this_fork();
  if (!own) return vemt::Error::formatted(std::string(own.error().message()));
  return std::nullopt;
}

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

vemt::Result<CallOutcome> run_isolated_call(const Zygote& zygote,
                                            const vemt_challenges::knapsack::Challenge& challenge,
                                            const CallRequest& request,
                                            const IsolationOptions& options) {
  vemt::Result<RunningCall> call = zygote.start(challenge, request, options);
  if (!call) return std::move(call).error();
  return call.value().finish();
}

vemt::Result<CallOutcome> run_isolated_help(const Zygote& zygote, const IsolationOptions& options) {
  vemt::Result<RunningCall> call = zygote.start_help(options);
  if (!call) return std::move(call).error();
  return call.value().finish();
}

}  // namespace vemt_host
