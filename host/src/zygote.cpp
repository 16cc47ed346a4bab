// Starting the zygote and waiting for it to load the module; later, the zygote a batch worker
// forked from the owner loads for itself.
#include "zygote.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "child_reaping.hpp"
#include "output_forwarder.hpp"
#include "pipes.hpp"
#include "publication_watch.hpp"
#include "sandbox.hpp"
#include "zygote_process.hpp"

namespace vemt_host {
namespace {

using internal::drain;
using internal::is_readable;
using internal::kill_and_reap;
using internal::kLookIntervalMs;
using internal::kOutputGraceMs;
using internal::make_pipe;
using internal::open_pidfd;
using internal::Pipe;
using internal::PublicationWatch;
using internal::set_nonblocking;
using internal::UniqueFd;
using Clock = std::chrono::steady_clock;

}  // namespace

// `owner` is the pid that made the zygote. A fork inherits this object but has another pid, so
// destroying its copy neither kills nor waits for the zygote.
Zygote::Process::~Process() {
  if (owner != getpid()) {
    // A fork's copy: the zygote is the owner's to end.
    (void)channel.release();
    (void)exited.release();
    return;
  }
  channel.reset();
  kill_and_reap(pid, wait_status);
}

namespace {

// The first cause found wins, so a blocked call is named even when a fatal signal is reported as
// well.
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

// Takes the wait status of an ended process: 256 gives "exited with status 1".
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
  // Fixed once, so a module that keeps writing output wakes the loop but cannot extend its time.
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!watch.look()) {
    drain(output, pass);
    if (is_readable(zygote.exited)) {
      // Picks up what the zygote wrote between the drain above and its end.
      drain(output, pass);
      forwarder.finish(kOutputGraceMs);
      // The reap comes before the message, which reads wait_status.
      kill_and_reap(zygote.pid, zygote.wait_status);
      return "the zygote " + status_text(*zygote.wait_status) + " while the module loaded";
    }
    // Rounded up: with 0.4 ms left the poll below waits 1 ms rather than spinning with a timeout
    // of 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // A last look, so a load that finished right at the deadline still counts.
      if (watch.look_now()) break;
      forwarder.finish(kOutputGraceMs);
      return "the module did not finish loading within " +
             std::to_string(std::chrono::ceil<std::chrono::seconds>(timeout).count()) + " s";
    }
    std::vector<pollfd> entries = {{zygote.exited.get(), POLLIN, 0}};
    if (watch.wake.is_open()) entries.push_back({watch.wake.get(), POLLIN, 0});
    if (output.is_open()) entries.push_back({output.get(), POLLIN, 0});
    // Once the wake pipe is closed it can announce nothing, so the wait is cut to kLookIntervalMs
    // and the loop looks by itself. Otherwise 1 << 30 ms, about 12 days, keeps a huge timeout
    // within poll's int.
    const int wait = static_cast<int>(
        std::min<std::int64_t>(left.count(), watch.wake_closed ? kLookIntervalMs : 1 << 30));
    // The result is not needed: after an event, a timeout or a signal, the next round checks
    // everything again.
    poll(entries.data(), entries.size(), wait);
  }
  drain(output, pass);
  forwarder.finish(kOutputGraceMs);
  return std::nullopt;
}

// Throws away whatever load-time code wrote to the zygote's end of the channel.
void empty_channel(const UniqueFd& channel) {
  char buffer[1 << 12];
  // MSG_DONTWAIT makes recv fail on an empty queue, which ends the loop. Each recv takes one whole
  // message and drops what exceeds the buffer.
  while (recv(channel.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

// An error means that no zygote could be started or that the module was refused. A load that died
// or ran out of time still gives a Zygote, with its reason in load_failure().
vemt::Result<Zygote> Zygote::load(std::string_view path, ZygoteOptions options) {
  // "m.so" becomes "./m.so", since the dynamic loader searches its library folders for a name
  // without a slash.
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
  // Only the read ends: the wait loop drains them between its checks, and a blocking read would
  // hold it past the deadline.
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
  // Recorded before the next step that can fail, so that an early return lets ~Process end the
  // child.
  process->pid = pid;
  process->exited = open_pidfd(pid);
  process->channel = std::move(host_end);
  // While this process held the write ends too, the pipes would never reach their end when the
  // zygote closes its own.
  zygote_end.reset();
  wake->write.reset();
  output->write.reset();
  if (!process->exited.is_open()) {
    return vemt::Error::formatted(std::string("cannot start the zygote: pidfd_open: ") +
                                  std::strerror(errno));
  }

  PublicationWatch watch{.pid = pid, .wake = std::move(wake->read)};
  process->load_failure = wait_for_load(*process, watch, output->read, options.load_timeout);
  // A publication alone is not success: it may also tell of a refusal or a fatal ending.
  if (!process->load_failure) {
    watch.reader.finish();
    const internal::ChildReport& report = watch.reader.report();
    if (report.load_refused) return vemt::Error::formatted(*report.load_refused);
    if (!report.loaded || report.broken) process->load_failure = ending_while_loading(report);
  }
  if (process->load_failure) {
    kill_and_reap(process->pid, process->wait_status);
  } else {
    // Messages left here would wait ahead of those of later calls.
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

const vemt::Result<Zygote>& Zygote::zygote_of_this_fork() const {
  Process& process = *process_;
  // The pid tells whose zygote is stored. If process 100 forks 200, the first use in 200 loads
  // one; a fork 300 of that finds 200 recorded and loads again. Resetting the inherited copy
  // leaves 200's zygote running, as ~Process checks its owner. A failed load is kept too, and not
  // retried in the same process.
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
  // Only a zygote that could not be had is an error here; a module that failed while loading stays
  // in that Zygote's load_failure().
  if (!own) return vemt::Error::formatted(std::string(own.error().message()));
  return std::nullopt;
}

}  // namespace vemt_host
