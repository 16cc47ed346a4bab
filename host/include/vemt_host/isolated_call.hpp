// Calls of a module in child processes: the host outlives whatever the module does.
//
// A `Zygote` is this process holding a loaded module that it never calls. Each call forks a
// child from it, so every call starts from the module's load-time globals (budget, signature,
// counters) as a fresh load would, for the price of a fork. The child applies its limits
// (seccomp filter, address-space limit, no core dumps), captures the module's standard output,
// runs `entry_point` and streams records to the parent over a pipe as they happen: each
// solution the callback receives, then the meters and the result. The parent turns whatever
// happened (result, exit status 87, signal, timeout, refused allocation, impossible meters)
// into one `CallOutcome`.
//
// Fork safety: the process that starts calls must be single-threaded while it forks (the child
// of a multi-threaded process may find locks held forever). Many calls at once are therefore
// driven from one thread: `start` forks and returns at once, `wait_for_any` waits for the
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
// else the module writes there is copied to `IsolationOptions::module_output_fd` (the parent's
// standard error by default), so the parent's standard output stays its own. The module's
// standard error is the parent's.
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
class SandboxFilter;
}

struct IsolationOptions {
  // Wall-clock limit of the call; the child is killed when it passes. Absent: no limit.
  std::optional<std::chrono::nanoseconds> timeout;
  // Limit on the bytes the module holds through the shared allocator at any moment; a request
  // that would pass it is refused and the call ends `memory_limit`. The child's address space
  // is limited to what it holds at the fork plus this limit plus a margin, against a module
  // that allocates behind the accounting. Absent: neither limit.
  std::optional<std::uint64_t> memory_limit;
  // The seccomp filter: no new processes, no exec, no network, no opening files, no signals
  // to other processes (the allow-list is in sandbox.cpp).
  bool sandbox = true;
  // Where the module's standard output goes, the exhaustion report taken out.
  int module_output_fd = 2;
  // Runs in the child once the call has ended (returned, or exhausted its budget), after the
  // meters were read, with the module as the call left it; the bytes it returns reach the
  // parent as `CallOutcome::extra_record`. It runs under the sandbox and must not exhaust the
  // budget it finds (the host raises the budget before it runs).
  std::function<std::string(const Module& module)> after_call;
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

  pid_t pid() const noexcept;
  // True once the child has ended or its deadline has passed: `finish` will not wait on the
  // module any more.
  bool ended() const noexcept;
  // Reads whatever the child has sent so far without blocking.
  void read_available();
  // Waits for the end (killing the child at its deadline), reaps the child, scores the
  // solutions and returns the outcome. Call once.
  CallOutcome finish();

  struct State;

 private:
  friend class Zygote;
  friend std::size_t wait_for_any(std::span<RunningCall> calls);
  explicit RunningCall(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// This process as the parent of isolated calls of one module.
class Zygote {
 public:
  // Loads the module. This process never calls it (nor its `help`), so its globals stay as
  // the load left them for every child.
  static vemt::Result<Zygote> load(std::string_view path);

  const Module& module() const noexcept { return module_; }

  // Forks the child for one call and returns while it runs. `challenge` must stay alive until
  // the call is finished. Fails (without a child) only when the pipes, the fork or the
  // process descriptor of the child cannot be made.
  vemt::Result<RunningCall> start(const vemt_challenges::knapsack::Challenge& challenge,
                                  const CallRequest& request,
                                  const IsolationOptions& options) const;

 private:
  Zygote(Module module, std::shared_ptr<const internal::SandboxFilter> filter) noexcept
      : module_(std::move(module)), filter_(std::move(filter)) {}
  Module module_;
  // Built once, loaded by every sandboxed child.
  std::shared_ptr<const internal::SandboxFilter> filter_;
};

// Blocks until at least one of `calls` has ended (see RunningCall::ended) and returns the
// index of one that has; reads what the others sent meanwhile. `calls` must not be empty.
std::size_t wait_for_any(std::span<RunningCall> calls);

// start + finish.
vemt::Result<CallOutcome> run_isolated_call(const Zygote& zygote,
                                            const vemt_challenges::knapsack::Challenge& challenge,
                                            const CallRequest& request,
                                            const IsolationOptions& options);

}  // namespace vemt_host
