// The ordered runner of a batch: positions go to idle workers in order, and lines are handed
// on in order.
#include <sched.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vemt_host/batch.hpp"
#include "worker_pool.hpp"

namespace vemt_host {
namespace {

namespace knapsack = vemt_challenges::knapsack;
using internal::WorkerPool;
using internal::WorkerReply;

// The handler's flag for the whole process: it is set here, cleared by the next InterruptCatcher
// and polled between replies.
volatile std::sig_atomic_t interrupt_seen = 0;

extern "C" void note_interrupt(int signal_number) {
  interrupt_seen = 1;
  // Back to the default action, so a second signal of the same kind ends the process at once.
  std::signal(signal_number, SIG_DFL);
}

// The worker's side of one instance: its call, start to end, and its line.
vemt::Result<std::string> call_and_describe(const Zygote& zygote, const Instance& instance,
                                            std::size_t position, const BatchCallSettings& settings,
                                            const LineMaker& make_line) {
  // Before the challenge exists in this process, or the worker's zygote would keep it.
  if (vemt::Status failed = zygote.prepare_in_fork()) return std::move(*failed);
  const knapsack::Challenge challenge =
      knapsack::Challenge::generate_instance(instance.seed, instance.track);
  CallRequest request = settings.request;
  // Changes this call's copy of the request only; without budget_of, every position runs on the
  // budget in the settings.
  if (settings.budget_of) request.budget = settings.budget_of(position);
  vemt::Result<CallOutcome> outcome =
      run_isolated_call(zygote, challenge, request, settings.isolation);
  if (!outcome) return std::move(outcome).error();
  return make_line(position, outcome.value());
}

// Keeps at most one position in flight per worker and holds back lines that finish early, so the
// sink sees positions 0, 1, 2 and so on without a gap.
class OrderedRun {
 public:
  OrderedRun(WorkerPool& workers, std::size_t count, const LineSink& sink)
      : workers_(workers), count_(count), sink_(sink) {}

  vemt::Result<std::size_t> run() {
    for (std::size_t worker = 0; worker < workers_.size() && next_ < count_; ++worker) {
      if (vemt::Status failed = workers_.send(worker, next_++)) return std::move(*failed);
    }
    // Equals the number of positions the loop above sent: 3 instances on 8 workers give 3.
    std::size_t in_flight = std::min(workers_.size(), count_);
    while (in_flight > 0 && !InterruptCatcher::interrupted()) {
      vemt::Result<std::optional<WorkerReply>> received = workers_.receive();
      if (!received) return std::move(received).error();
      std::optional<WorkerReply>& reply = received.value();
      // Without a reply nothing has finished: in_flight stays, and the loop's condition looks for
      // an interrupt again.
      if (!reply) continue;
      --in_flight;
      // One failed reply ends the run; lines still waiting in finished_ are dropped, those already
      // handed on stay with the sink.
      if (reply->failed) return vemt::Error::formatted(std::move(reply->text));
      finished_.emplace(reply->position, std::move(reply->text));
      if (next_ < count_ && !InterruptCatcher::interrupted()) {
        if (vemt::Status failed = workers_.send(reply->worker, next_++)) {
          return std::move(*failed);
        }
        ++in_flight;
      }
      hand_on_ready();
    }
    // After an interrupt this may be below count_: calls in flight are not waited for, and lines
    // behind a gap are not handed on.
    return handed_on_;
  }

 private:
  void hand_on_ready() {
    // The map is sorted by position, so only its first entry can be due. If 2 and 1 finish before
    // 0, both wait; once 0 arrives, all three go out.
    for (auto it = finished_.begin(); it != finished_.end() && it->first == handed_on_;
         it = finished_.erase(it)) {
      sink_(handed_on_, std::move(it->second));
      ++handed_on_;
    }
  }

  WorkerPool& workers_;
  std::size_t count_;
  const LineSink& sink_;
  std::map<std::size_t, std::string> finished_;
  std::size_t next_ = 0;
  std::size_t handed_on_ = 0;
};

}  // namespace

InterruptCatcher::InterruptCatcher() {
  // Cleared before the handlers are installed, so that a signal they catch is not wiped out.
  interrupt_seen = 0;
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous_interrupt_);
  sigaction(SIGTERM, &action, &previous_terminate_);
}

// Puts the earlier handlers back but leaves the flag, so interrupted() still answers afterwards.
InterruptCatcher::~InterruptCatcher() {
  sigaction(SIGINT, &previous_interrupt_, nullptr);
  sigaction(SIGTERM, &previous_terminate_, nullptr);
}

bool InterruptCatcher::interrupted() noexcept {
  return interrupt_seen != 0;
}

vemt::Result<std::size_t> run_in_order(const Zygote& zygote, std::span<const Instance> instances,
                                       const BatchCallSettings& settings,
                                       const LineMaker& make_line, const LineSink& sink) {
  if (instances.empty()) return std::size_t{0};
  vemt::Result<std::unique_ptr<WorkerPool>> workers =
      WorkerPool::start(std::min(settings.jobs, instances.size()), [&](std::size_t position) {
        return call_and_describe(zygote, instances[position], position, settings, make_line);
      });
  if (!workers) return std::move(workers).error();
  return OrderedRun(*workers.value(), instances.size(), sink).run();
}

std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, which can be fewer than the machine has; a failure
  // counts as one.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

}  // namespace vemt_host
