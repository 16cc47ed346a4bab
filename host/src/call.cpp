// One call of `entry_point`: the text handed over, the solutions collected, the error released.
#include "vemt_host/call.hpp"

#include <chrono>

#include <cstring>
#include <new>
#include <utility>

#include "entry_call.hpp"
#include "vemt/abi.hpp"
#include "vemt/error.hpp"
#include "vemt_host/allocator.hpp"

namespace vemt_host {
namespace {

using vemt_challenges::knapsack::Solution;

constexpr std::string_view kSolutionNotStored = "the host could not store the solution";
constexpr std::string_view kSolutionRefused = "the host refused the solution: it passes a limit";

// The solutions of an in-process call, and the first bound one of them passed.
struct Collected {
  internal::SolutionCounter counter;
  std::vector<ScoredSolution> solutions;
  std::optional<internal::PassedLimit> passed;
};

// Copies each solution it receives within the limits; the module keeps ownership of what it
// hands over. No exception may cross back into the module, so a failed copy, or a refusal,
// becomes an error value (made and released by the host's own operations).
VemtError* collect_solution(void* data, const Solution* solution) {
  auto& collected = *static_cast<Collected*>(data);
  try {
    if (collected.passed) return vemt::Error::fixed(kSolutionRefused).into_raw();
    collected.passed = collected.counter.take(solution->items.size());
    if (collected.passed) return vemt::Error::fixed(kSolutionRefused).into_raw();
    collected.solutions.push_back({.solution = *solution});
    return nullptr;
  } catch (...) {
    return vemt::Error::fixed(kSolutionNotStored).into_raw();
  }
}

constexpr VemtSolutionCallbackOps kCollectSolutionOps{collect_solution};

// The pointer an empty text carries: present, but zero bytes that no allocator handed out.
std::uint8_t g_empty_text[1];

VemtHyperparameterText hand_over_text(const std::optional<std::string_view>& text) {
  if (!text) return {nullptr, 0, 0};
  if (text->empty()) return {g_empty_text, 0, 0};
  auto* buffer = static_cast<std::uint8_t*>(vemt_alloc(text->size(), 1));
  if (buffer == nullptr) vemt_alloc_failure(text->size(), 1);
  std::memcpy(buffer, text->data(), text->size());
  return {buffer, text->size(), text->size()};
}

// What the module is handed as its solution callback: open while entry_point runs and the
// budget lasts. Module code that runs after the return (the error value's operations) or after
// the budget ran out (exit handlers) may not hand over solutions: no meter includes the work
// behind them.
struct SolutionGate {
  VemtSolutionCallback inner;
  const Module* module = nullptr;
  bool open = true;
};

constexpr std::string_view kCallReturned = "the host refused the solution: the call had returned";
constexpr std::string_view kBudgetSpent = "the host refused the solution: the budget had run out";

VemtError* submit_through_gate(void* data, const Solution* solution) {
  const auto& gate = *static_cast<const SolutionGate*>(data);
  if (!gate.open) return vemt::Error::fixed(kCallReturned).into_raw();
  // The budget is below zero only once the commit that overdrew it is ending the process.
  if (gate.module->fuel_remaining() < 0) return vemt::Error::fixed(kBudgetSpent).into_raw();
  return gate.inner.ops->submit(gate.inner.data, solution);
}

constexpr VemtSolutionCallbackOps kGateOps{submit_through_gate};

// Bytes the shared allocator was asked for, in allocations and growth, since `before`.
std::int64_t requested_since(const AllocatorLedger& before) noexcept {
  const AllocatorLedger now = allocator_ledger();
  return now.allocated_bytes - before.allocated_bytes + now.grown_bytes - before.grown_bytes;
}

}  // namespace

std::uint64_t SolutionLimits::items_for(std::uint64_t num_items) const noexcept {
  std::uint64_t bound = 0;
  if (__builtin_mul_overflow(items_per_item, num_items, &bound) ||
      __builtin_add_overflow(bound, items, &bound)) {
    return UINT64_MAX;
  }
  return bound;
}

namespace internal {

std::string PassedLimit::text() const {
  return "more than " + std::to_string(bound) + (items ? " items in its solutions" : " solutions");
}

std::optional<PassedLimit> SolutionCounter::take(std::uint64_t items) noexcept {
  if (solutions_ == max_solutions_) return PassedLimit{.items = false, .bound = max_solutions_};
  if (items > max_items_ - items_) return PassedLimit{.items = true, .bound = max_items_};
  ++solutions_;
  items_ += items;
  return std::nullopt;
}

CallOutcome call_entry_point(const Module& module,
                             const vemt_challenges::knapsack::Challenge& challenge,
                             const CallRequest& request, VemtSolutionCallback callback,
                             std::uint64_t* uncounted_bytes) {
  CallOutcome outcome;
  outcome.budget = request.budget;
  const VemtHyperparameterText text = hand_over_text(request.hyperparameter_text);

  module.set_fuel_remaining(request.budget);
  SolutionGate gate{.inner = callback, .module = &module};
  const AllocatorLedger ledger = allocator_ledger();
  const std::int64_t counted_before = module.memory_counters().total;
  VemtError* raw_error = module.entry_point(challenge, {&gate, &kGateOps}, text);
  gate.open = false;
  outcome.fuel_remaining = module.fuel_remaining();
  outcome.runtime_signature = module.runtime_signature();
  outcome.memory = module.memory_counters();
  const std::int64_t requested = requested_since(ledger);
  // Reading and releasing the error runs module code: on fuel of the host's, not the call's.
  module.set_fuel_remaining(kHostWorkBudget);
  if (raw_error != nullptr) {
    const vemt::Error error = vemt::Error::adopt(raw_error);
    outcome.ending = Ending::error;
    outcome.error_message = std::string(error.message());
  }
  check_meters(outcome);
  // The module counts every request before it makes it, failed ones too, so the allocator cannot
  // have been asked for more than the module's total grew by.
  if (uncounted_bytes != nullptr) {
    const std::int64_t counted = outcome.memory.total - counted_before;
    *uncounted_bytes = requested > counted ? static_cast<std::uint64_t>(requested - counted) : 0;
  }
  return outcome;
}

}  // namespace internal

CallOutcome run_call(const Module& module, const vemt_challenges::knapsack::Challenge& challenge,
                     const CallRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  Collected collected{.counter = {request.solution_limits, challenge.num_items}};
  const VemtSolutionCallback callback{&collected, &kCollectSolutionOps};
  CallOutcome outcome = internal::call_entry_point(module, challenge, request, callback);
  outcome.solutions = std::move(collected.solutions);
  if (collected.passed && outcome.ending != Ending::tampered) {
    outcome.ending = Ending::solution_limit;
    outcome.error_message.reset();
    outcome.limit_passed = collected.passed->text();
  }
  outcome.wall_time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
  score_solutions(outcome, challenge);
  return outcome;
}

}  // namespace vemt_host
