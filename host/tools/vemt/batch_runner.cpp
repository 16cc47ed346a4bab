/*
 * Runs instances as parallel calls and passes their outcomes to a sink strictly in instance order.
 * OrderedRun keeps up to `jobs` calls going, waits for any one to end, and parks its outcome until
 * all earlier ones have been handed on. InterruptCatcher sets a process-wide flag on SIGINT or
 * SIGTERM, which the loop polls. The returned count is therefore an unbroken prefix of the
 * instances, even after an interrupt.
 */
#include "batch_runner.hpp"

#include <sched.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arguments.hpp"

namespace vemt_cli {
namespace {

namespace knapsack = vemt_challenges::knapsack;

volatile std::sig_atomic_t interrupt_seen = 0;

extern "C" void note_interrupt(int signal_number) {
  // Setting a flag is all the handler does with the run. Restoring the default action lets a
  // second signal of the same kind end the process at once.
  interrupt_seen = 1;
  std::signal(signal_number, SIG_DFL);
}

// A call in flight keeps its challenge alive and remembers its instance's position.
struct Flight {
  std::size_t position = 0;
  std::unique_ptr<knapsack::Challenge> challenge;
};

// A child ended by the user's interrupt (it shares the terminal's process group) did not fail:
// its instance was not run.
bool ended_by_interrupt(const vemt_host::CallOutcome& outcome) {
  return outcome.ending == vemt_host::Ending::crashed &&
         (outcome.signal == SIGINT || outcome.signal == SIGTERM);
}

class OrderedRun {
 public:
  OrderedRun(const vemt_host::Zygote& zygote, std::span<const Instance> instances,
             const BatchCallSettings& settings, const OutcomeSink& sink)
      : zygote_(zygote), instances_(instances), settings_(settings), sink_(sink) {}

  std::size_t run() {
    while (!InterruptCatcher::interrupted()) {
      start_calls();
      if (calls_.empty()) break;
      const std::size_t ended = vemt_host::wait_for_any(calls_);
      vemt_host::CallOutcome outcome = calls_[ended].finish();
      // Read before the erasures, which shift the later elements. Both vectors must lose the same
      // index to stay paired.
      const std::size_t position = flights_[ended].position;
      calls_.erase(calls_.begin() + static_cast<std::ptrdiff_t>(ended));
      flights_.erase(flights_.begin() + static_cast<std::ptrdiff_t>(ended));
      // The child may die of the signal before this process has noted its own, hence the second
      // test. Outcomes still parked in finished_ are dropped.
      if (InterruptCatcher::interrupted() || ended_by_interrupt(outcome)) break;
      finished_.emplace(position, std::move(outcome));
      hand_on_ready();
    }
    return handed_on_;
  }

 private:
  void start_calls() {
    // Parked outcomes do not count against the limit, so one slow call does not hold up the
    // starting of others.
    while (calls_.size() < settings_.jobs && next_ < instances_.size()) {
      const Instance& instance = instances_[next_];
      auto challenge = std::make_unique<knapsack::Challenge>(
          knapsack::Challenge::generate_instance(instance.seed, instance.track));
      vemt_host::CallRequest request = settings_.request;
      // Receives the position in the span, not the instance's index.
      if (settings_.budget_of) request.budget = settings_.budget_of(next_);
      vemt::Result<vemt_host::RunningCall> call =
          zygote_.start(*challenge, request, settings_.isolation);
      if (!call) {
        throw InputError("cannot start a call: " + std::string(call.error().message()));
      }
      calls_.push_back(std::move(call).value());
      flights_.push_back({next_, std::move(challenge)});
      ++next_;
    }
  }

  void hand_on_ready() {
    // If call 1 ends before call 0, it waits here. Once 0 arrives both are handed on and
    // handed_on_ becomes 2.
    for (auto it = finished_.begin(); it != finished_.end() && it->first == handed_on_;
         it = finished_.erase(it)) {
      sink_(handed_on_, std::move(it->second));
      ++handed_on_;
    }
  }

  const vemt_host::Zygote& zygote_;
  std::span<const Instance> instances_;
  const BatchCallSettings& settings_;
  const OutcomeSink& sink_;
  std::vector<vemt_host::RunningCall> calls_;
  std::vector<Flight> flights_;  // flights_[i] belongs to calls_[i]
  std::map<std::size_t, vemt_host::CallOutcome> finished_;
  std::size_t next_ = 0;
  std::size_t handed_on_ = 0;
};

}  // namespace

InterruptCatcher::InterruptCatcher() {
  interrupt_seen = 0;
  // Zeroed flags mean no SA_RESTART, so a blocking system call can return early on a signal.
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous_interrupt_);
  sigaction(SIGTERM, &action, &previous_terminate_);
}

InterruptCatcher::~InterruptCatcher() {
  sigaction(SIGINT, &previous_interrupt_, nullptr);
  sigaction(SIGTERM, &previous_terminate_, nullptr);
}

bool InterruptCatcher::interrupted() noexcept {
  return interrupt_seen != 0;
}

std::size_t run_in_order(const vemt_host::Zygote& zygote, std::span<const Instance> instances,
                         const BatchCallSettings& settings, const OutcomeSink& sink) {
  return OrderedRun(zygote, instances, settings, sink).run();
}

std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the cores this process may be scheduled on, not those of the machine, and falls back to
  // 1 on failure.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

}  // namespace vemt_cli
