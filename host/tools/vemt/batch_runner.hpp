// Running many instances of one module as isolated calls, several at once in worker processes
// (batch_workers.hpp), and handing their result lines on in instance order whatever the order
// in which the calls end.
//
// An interrupt (SIGINT, SIGTERM) stops the batch: no further call starts, the calls in flight
// are abandoned (killed with their workers), and the lines already handed on are all the
// caller has.
#pragma once

#include <csignal>
#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "batch_instances.hpp"
#include "vemt_host/isolated_call.hpp"

namespace vemt_cli {

struct BatchCallSettings {
  vemt_host::CallRequest request;
  // The budget of the instance at each position, when instances differ in it (verify replays
  // each line's budget); null: `request.budget` for all.
  std::function<std::int64_t(std::size_t position)> budget_of;
  vemt_host::IsolationOptions isolation;
  std::size_t jobs = 1;
};

// Catches SIGINT and SIGTERM while it lives. The first one is noted and stops the batch; the
// handler then steps aside, so a second one ends the process the usual way.
class InterruptCatcher {
 public:
  InterruptCatcher();
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  static bool interrupted() noexcept;

 private:
  struct sigaction previous_interrupt_ {};
  struct sigaction previous_terminate_ {};
};

// Turns the outcome of the instance at `position` into its line; runs in a worker.
using LineMaker =
    std::function<std::string(std::size_t position, const vemt_host::CallOutcome& outcome)>;
// Receives each line in position order.
using LineSink = std::function<void(std::size_t position, std::string line)>;

// Runs every instance (generating its challenge in the worker that calls it) and hands each
// line to `sink` in order. Returns how many were handed on: all of them unless interrupted.
// Throws InputError when a call or a worker cannot be started.
std::size_t run_in_order(const vemt_host::Zygote& zygote, std::span<const Instance> instances,
                         const BatchCallSettings& settings, const LineMaker& make_line,
                         const LineSink& sink);

// The number of cores this process may run on.
std::size_t available_cores();

}  // namespace vemt_cli
