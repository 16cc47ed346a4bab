// The outcome record's names, scores, reasons and meter checks.
#include "vemt_host/outcome.hpp"

#include <string.h>

namespace vemt_host {

// Without a default case, a compiler can warn when a new enumerator has no name here. The views
// point at string literals, so they never dangle.
std::string_view ending_name(Ending ending) noexcept {
  switch (ending) {
    case Ending::ok:
      return "ok";
    case Ending::error:
      return "error";
    case Ending::out_of_fuel:
      return "out_of_fuel";
    case Ending::crashed:
      return "crashed";
    case Ending::timed_out:
      return "timed_out";
    case Ending::memory_limit:
      return "memory_limit";
    case Ending::tampered:
      return "tampered";
    case Ending::sandbox:
      return "sandbox";
    case Ending::load_failed:
      return "load_failed";
    case Ending::child_failed:
      return "child_failed";
    case Ending::solution_limit:
      return "solution_limit";
  }
  // Reached only by a value that matches no case above, such as an integer cast to Ending.
  return "unknown";
}

// Solutions without a value are skipped, so values 5, none and 9 give 9. The result is empty when
// no solution has a value, which keeps that apart from a best value of 0.
std::optional<std::uint32_t> CallOutcome::best_value() const noexcept {
  std::optional<std::uint32_t> best;
  for (const ScoredSolution& scored : solutions) {
    if (scored.value && (!best || *scored.value > *best)) best = scored.value;
  }
  return best;
}

// sigabbrev_np leaves out the prefix: SIGSEGV comes back as "SEGV". It returns null for a number
// it does not know, and the number itself is then shown.
std::string signal_name(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? "SIG" + std::string(abbreviation)
                                 : "signal " + std::to_string(signal);
}

namespace {

std::string signal_text(int signal) {
  const char* description = sigdescr_np(signal);
  return description != nullptr ? signal_name(signal) + " (" + description + ")"
                                : signal_name(signal);
}

}  // namespace

// Details come from optional fields, and each has a fallback, so a missing one shortens the text
// instead of failing.
std::string CallOutcome::reason() const {
  switch (ending) {
    case Ending::ok:
      return {};
    case Ending::error:
      return error_message.value_or("");
    case Ending::out_of_fuel:
      return "the module ran out of fuel";
    case Ending::crashed:
      // The signal is tested first, so it wins over an exit status when both are set.
      if (signal) return "the module crashed: " + signal_text(*signal);
      if (exit_status)
        return "the module ended the call with exit status " + std::to_string(*exit_status);
      return "the module ended the call without a result";
    case Ending::timed_out:
      return "the call did not end within its time limit";
    case Ending::memory_limit:
      return refused_bytes
                 ? "the allocator refused a request of " + std::to_string(*refused_bytes) + " bytes"
                 : "the module ran out of memory";
    case Ending::tampered:
      return "the meters are impossible: " + tamper_reason.value_or("");
    case Ending::sandbox:
      return "the sandbox blocked the system call " + syscall.value_or("?");
    case Ending::load_failed:
      return "the module failed to load: " + failure.value_or("");
    case Ending::child_failed:
      // Here the failure text replaces the whole sentence; for load_failed it only completes one.
      return failure.value_or("the call's child failed");
    case Ending::solution_limit:
      return "the module handed over " + limit_passed.value_or("too many solutions");
  }
  return {};
}

// Must run before best_value(), which sees only the values stored here. A solution that cannot be
// evaluated keeps its error text and does not stop the others.
void score_solutions(CallOutcome& outcome, const vemt_challenges::knapsack::Challenge& challenge) {
  for (ScoredSolution& scored : outcome.solutions) {
    vemt::Result<std::uint32_t> value = challenge.evaluate_total_value(scored.solution);
    if (value) {
      scored.value = value.value();
    } else {
      // Copied into a string of its own, since the result holding the error ends with this
      // iteration.
      scored.evaluation_error = std::string(value.error().message());
    }
  }
}

namespace {

// Returns the first broken bound as text, or nothing when all hold. With a budget of 100 and 120
// remaining: "fuel remaining 120 is above the budget 100".
std::optional<std::string> impossible_meter(const CallOutcome& outcome) {
  const auto text = [](std::string_view what, std::int64_t value, std::string_view relation,
                       std::string_view bound, std::int64_t bound_value) {
    return std::string(what) + " " + std::to_string(value) + " is " + std::string(relation) + " " +
           std::string(bound) + " " + std::to_string(bound_value);
  };
  const MemoryCounters& memory = outcome.memory;
  // Equality passes: a call may have used no fuel at all.
  if (outcome.fuel_remaining > outcome.budget) {
    return text("fuel remaining", outcome.fuel_remaining, "above", "the budget", outcome.budget);
  }
  if (outcome.fuel_remaining < 0) {
    return text("fuel remaining", outcome.fuel_remaining, "below", "zero", 0);
  }
  // The total bounds both the current and the peak figure, so neither may exceed it.
  if (memory.total < memory.current) {
    return text("total memory", memory.total, "below", "current memory", memory.current);
  }
  if (memory.peak > memory.total) {
    return text("peak memory", memory.peak, "above", "total memory", memory.total);
  }
  return std::nullopt;
}

}  // namespace

// Other endings keep their own cause, even with impossible meters. A second call changes nothing,
// as the ending is tampered by then.
void check_meters(CallOutcome& outcome) {
  if (outcome.ending != Ending::ok && outcome.ending != Ending::error) return;
  if (std::optional<std::string> reason = impossible_meter(outcome)) {
    // Set together with tamper_reason, which reason() appends to its sentence for this ending.
    outcome.ending = Ending::tampered;
    outcome.tamper_reason = std::move(reason);
  }
}

}  // namespace vemt_host
