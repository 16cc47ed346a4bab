// The outcome record: how one call of a module's `entry_point` ended and what it produced.
//
// Every call, in process or in a child process, ends in exactly one `Ending`. The record keeps
// the meters as they stood the moment `entry_point` returned (or as far as the ending lets the
// host know them), every solution the module handed over with its score, and the reason of any
// ending other than `ok`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/module.hpp"

namespace vemt_host {

enum class Ending : std::uint8_t {
  ok,              // entry_point returned success
  error,           // entry_point returned an error value; `error_message` holds its message
  out_of_fuel,     // the module exhausted its budget (exit status 87); `runtime_signature` is the
                   // signature it printed
  crashed,         // the child was ended by a signal (`signal`), or the module ended it with an
                   // exit status of its own (`exit_status`) or without a result
  timed_out,       // no result within the wall-clock limit; the child was killed
  memory_limit,    // the shared allocator refused a request (or the address-space limit was hit);
                   // `refused_bytes` holds the request's size
  tampered,        // the meters the call left are impossible (see `tamper_reason`)
  sandbox,         // the module made a system call that the child's sandbox blocks; `syscall`
                   // holds its name
  load_failed,     // the module's load ended in the zygote (a crash, a blocked system call, a
                   // hang, a setup that failed) before any call could start; `failure` says how
  child_failed,    // the host's own code in the call's child failed: it could not set itself up
                   // (a limit, its filter, the challenge) or failed after the call; `failure`
                   // says what
  solution_limit,  // the module handed over more solutions, or more items in them, than the
                   // call's SolutionLimits allow; `limit_passed` says which
};

// The ending's name as the `vemt` command prints it: "ok", "out_of_fuel", ...
std::string_view ending_name(Ending ending) noexcept;

// A signal's name: "SIGSEGV", or "signal N" for one without a name.
std::string signal_name(int signal);

// One solution the module handed over, scored against the call's challenge with the plain
// challenge library: its total value, or the evaluation's error message.
struct ScoredSolution {
  vemt_challenges::knapsack::Solution solution;
  std::optional<std::uint32_t> value;
  std::optional<std::string> evaluation_error;

  bool operator==(const ScoredSolution&) const = default;
};

struct CallOutcome {
  Ending ending = Ending::ok;
  std::int64_t budget = 0;
  // The meters when entry_point returned. After `out_of_fuel` the fuel is spent
  // (`fuel_remaining` 0, `runtime_signature` the printed one) and the memory counters are those
  // the module held at its exit; after `memory_limit` and `sandbox` they are the meters as the
  // module had committed them when it was stopped; after `crashed` and `timed_out` they are
  // unknown (`meters_known` false) and left at 0.
  std::int64_t fuel_remaining = 0;
  std::uint64_t runtime_signature = 0;
  MemoryCounters memory;
  bool meters_known = true;
  // The module's error message (`error`), copied before the error value was released.
  std::optional<std::string> error_message;
  // The signal that ended the child (`crashed`), e.g. SIGSEGV.
  std::optional<int> signal;
  // The status the module itself ended the child with (`crashed`), other than 87.
  std::optional<int> exit_status;
  // The size of the refused allocation request (`memory_limit`), when the module reported it.
  std::optional<std::uint64_t> refused_bytes;
  // The blocked system call's name (`sandbox`).
  std::optional<std::string> syscall;
  // Which meter is impossible (`tampered`), as one sentence.
  std::optional<std::string> tamper_reason;
  // What happened (`load_failed`, `child_failed`), as one sentence.
  std::optional<std::string> failure;
  // The bound the solutions passed (`solution_limit`): "more than N solutions" or "more than N
  // items in its solutions".
  std::optional<std::string> limit_passed;
  // Every solution the module handed over, in order, also those received before an abnormal
  // ending.
  std::vector<ScoredSolution> solutions;
  // Wall-clock time of the call, from the fork (or the in-process call) to its end.
  std::int64_t wall_time_ns = 0;
  // The bytes a child-side hook sent after the call (see IsolationOptions::after_call).
  std::optional<std::string> extra_record;
  // Whether a write of the module's standard output to IsolationOptions::module_output_fd
  // failed (its reader went away), so that the output did not all arrive: for a call whose
  // output is the result, such as help, that is a failure the ending does not show.
  bool output_lost = false;

  bool ok() const noexcept { return ending == Ending::ok; }
  std::int64_t fuel_used() const noexcept { return budget - fuel_remaining; }
  // The highest value among the solutions that evaluated, if any did.
  std::optional<std::uint32_t> best_value() const noexcept;
  // One line on why the call did not end `ok`: the module's message, the signal, the refused
  // size, ...; empty for `ok`.
  std::string reason() const;
};

// Scores every solution of `outcome` against `challenge` (fills `value` or `evaluation_error`).
void score_solutions(CallOutcome& outcome, const vemt_challenges::knapsack::Challenge& challenge);

// Turns an `ok` or `error` outcome into `tampered` when its meters are impossible: fuel
// remaining above the budget or below zero, a total below the current usage, a peak above the
// total.
void check_meters(CallOutcome& outcome);

}  // namespace vemt_host
