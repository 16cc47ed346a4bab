// Calls of a module in sandboxed processes: the host outlives whatever the module does, and
// no code of the module ever runs in the host's process.
//
// A `Zygote` is a process forked from this one before the module is mapped anywhere. It turns
// off core dumps, confines its file access to reading the module and the system's libraries,
// loads a seccomp filter (sandbox.hpp), and only then loads the module, so that the module's
// load-time code (constructors, IFUNC resolvers, the libraries it needs) runs confined; a load
// that crashes, hangs or makes a blocked system call makes every call of it end `load_failed`,
// with what happened. The zygote never calls the module: each call (`entry_point` or `help`)
// is a child forked from it, so every call starts from the module's load-time globals (budget,
// signature, counters) as a fresh load would, for the price of a fork of a small process.
//
// The child dies with this process, maps the challenge from a sealed memory file (no page
// table of this process's challenge is copied), sets its limits (CPU time from the timeout,
// address space from the memory limit), adds the call's own filter (no files, no processes, no
// new executable mappings) and runs the call. What it reports (solutions, meters, result, how
// it ended) it keeps in its own memory, which this process reads with process_vm_readv once the
// child says it is done: no descriptor that module code could write to carries any of it. This
// process turns whatever happened (result, exit status 87, signal, timeout, refused
// allocation, blocked call, impossible meters, a setup that failed) into one `CallOutcome`.
//
// Driving many calls from one thread: `start` returns at once, `wait_for_any` waits for the
// first of several running calls to end, `finish` collects it:
//
//   std::vector<RunningCall> running;
//   running.push_back(zygote.start(challenge, request, options));   // ... up to N of them
//   while (!running.empty()) {
//     const std::size_t i = wait_for_any(running);
//     CallOutcome outcome = running[i].finish();
//     running.erase(running.begin() + i);                           // start the next here
//   }
//
// Module output: the exhaustion report is parsed from the child's standard output; everything
// else the module writes there is passed on to `IsolationOptions::module_output_fd`, and what
// it writes to standard error to `module_error_fd`, both with control characters escaped, a
// bound on what is kept for a slow reader, and without ever waiting on that reader while the
// call runs. The child has no standard input. A host that passes output on to a pipe should
// ignore SIGPIPE, as `vemt` does: a reader that went away then costs one note, not the host,
// and a standard output that did not all arrive is marked in `CallOutcome::output_lost`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vemt/error.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/module.hpp"
#include "vemt_host/outcome.hpp"

namespace vemt_host {

namespace internal {
enum class CallKind : std::uint8_t;
}

struct IsolationOptions {
  // Wall-clock limit of the call; the child is killed when it passes. It also sets the child's
  // CPU-time limit (one second more, rounded up), which ends a child the host could not.
  // Absent: no limit.
  std::optional<std::chrono::nanoseconds> timeout;
  // Limit on the bytes the module holds through the shared allocator at any moment; a request
  // that would pass it is refused and the call ends `memory_limit`. The child's address space
  // is limited to what it holds at the fork plus this limit plus a margin, against a module
  // that allocates behind the accounting. Absent: neither limit.
  std::optional<std::uint64_t> memory_limit;
  // The call's own seccomp filter (no files, processes, network, new executable mappings).
  // Without it the child is still held by the filter its zygote loaded the module under,
  // unless the zygote was loaded without one (ZygoteOptions::sandbox).
  bool sandbox = true;
  // Where the module's standard output goes, the exhaustion report taken out.
  int module_output_fd = 2;
  // Where the module's standard error goes.
  int module_error_fd = 2;
};

// What a zygote does besides loading, fixed when it is loaded (its children inherit it).
struct ZygoteOptions {
  // The file-system ruleset and the loading filter (and so the fork secret). Without them the
  // module's load-time code runs with the zygote's full rights, as would a call without the
  // call filter: for a developer's own module only.
  bool sandbox = true;
  // How long the module's load may take; a load still running then ends `load_failed`.
  std::chrono::nanoseconds load_timeout = std::chrono::seconds(30);
  // Runs in each child just before the call, under the call's limits but before its filter.
  std::function<void(const Module& module)> before_call;
  // Runs in the child once the call has ended (returned, or exhausted its budget), after the
  // meters were read, with the module as the call left it; the bytes it returns reach the host
  // as `CallOutcome::extra_record`. It runs under the sandbox and must not exhaust the budget
  // it finds (the host raises the budget before it runs).
  std::function<std::string(const Module& module)> after_call;
};

// A challenge written once into a sealed memory file that every call on it maps. The
// challenge it was made from must outlive it (solutions are scored against it).
class SharedChallenge {
 public:
  static vemt::Result<SharedChallenge> share(const vemt_challenges::knapsack::Challenge& challenge);

  SharedChallenge(SharedChallenge&& other) noexcept;
  SharedChallenge& operator=(SharedChallenge&& other) noexcept;
  ~SharedChallenge();

  const vemt_challenges::knapsack::Challenge& challenge() const noexcept { return *challenge_; }
  int image_fd() const noexcept { return image_fd_; }

 private:
  SharedChallenge(const vemt_challenges::knapsack::Challenge& challenge, int image_fd) noexcept
      : challenge_(&challenge), image_fd_(image_fd) {}
  const vemt_challenges::knapsack::Challenge* challenge_;
  int image_fd_;
};

// One call running in a child process. Move-only; a call dropped unfinished is killed and
// reaped.
class RunningCall {
 public:
  RunningCall(RunningCall&& other) noexcept;
  RunningCall& operator=(RunningCall&& other) noexcept;
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;
  ~RunningCall();

  // The child's process id; -1 for a call of a module that failed to load.
  pid_t pid() const noexcept;
  // True once the child has said it is done, has ended, or its deadline has passed: `finish`
  // will not wait on the module any more.
  bool ended() const noexcept;
  // Passes on what the child wrote so far and looks whether it is done, without blocking.
  void read_available();
  // Waits for the end (killing the child at its deadline), reads what the child published,
  // ends and reaps it, scores the solutions and returns the outcome. Call once.
  CallOutcome finish();

  struct State;

 private:
  friend class Zygote;
  friend std::size_t wait_for_any(std::span<RunningCall> calls);
  explicit RunningCall(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// A zygote process holding one loaded module.
class Zygote {
 public:
  // Starts the zygote and waits for the module's load. Fails (without a zygote) when the file
  // is no module: it cannot be read, is no shared library of this machine, the dynamic loader
  // refuses it, or an export is missing; the error names the file and the reason. A load that
  // the module's own code ended (a crash, a blocked call, a hang past the load timeout) gives a
  // zygote whose every call ends `load_failed` (see load_failure).
  static vemt::Result<Zygote> load(std::string_view path, ZygoteOptions options = {});

  Zygote(Zygote&& other) noexcept;
  Zygote& operator=(Zygote&& other) noexcept;
  ~Zygote();

  // Why the load failed, when it did.
  const std::optional<std::string>& load_failure() const noexcept;

  // Forks the child for one call of entry_point and returns while it runs. `challenge` must
  // stay alive until the call is finished; it is shared for this call alone (share it once
  // for many calls). Fails (without a child) only when the pipes, the memory files or the fork
  // cannot be made.
  vemt::Result<RunningCall> start(const vemt_challenges::knapsack::Challenge& challenge,
                                  const CallRequest& request,
                                  const IsolationOptions& options) const;
  vemt::Result<RunningCall> start(const SharedChallenge& challenge, const CallRequest& request,
                                  const IsolationOptions& options) const;
  // Forks the child for one call of help: its output goes to `options.module_output_fd`; the
  // outcome is `ok` when help returned.
  vemt::Result<RunningCall> start_help(const IsolationOptions& options) const;

  // In a process forked from the one that loaded this zygote (a batch worker), calls go to a
  // zygote of that process's own, loaded at its first call. This loads it now, and fails as
  // that load does: a zygote forked while its process holds a challenge keeps that challenge's
  // memory for as long as it lives, and each of its children starts with its page tables.
  // Does nothing in the loading process.
  vemt::Status prepare_in_fork() const;

  struct Process;

 private:
  explicit Zygote(std::unique_ptr<Process> process) noexcept;
  const vemt::Result<Zygote>& zygote_of_this_fork() const;
  vemt::Result<RunningCall> start_call(internal::CallKind kind, const SharedChallenge* challenge,
                                       const CallRequest& request,
                                       const IsolationOptions& options) const;
  std::unique_ptr<Process> process_;
};

// Blocks until at least one of `calls` has ended (see RunningCall::ended) and returns the
// index of one that has; passes on what the others wrote meanwhile. `calls` must not be empty.
std::size_t wait_for_any(std::span<RunningCall> calls);

// start + finish.
vemt::Result<CallOutcome> run_isolated_call(const Zygote& zygote,
                                            const vemt_challenges::knapsack::Challenge& challenge,
                                            const CallRequest& request,
                                            const IsolationOptions& options);
vemt::Result<CallOutcome> run_isolated_help(const Zygote& zygote, const IsolationOptions& options);

}  // namespace vemt_host
