// Running one call of a module's `entry_point` and collecting what it produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/module.hpp"
#include "vemt_host/outcome.hpp"

namespace vemt_host {

// What the solutions of one call may add up to: the host keeps every solution it is handed, so
// a module must not make it hold more than an honest solver would. A call whose module hands
// over one solution too many, or one whose items take the total past the bound, ends
// `solution_limit`; the solutions within the bounds are kept.
struct SolutionLimits {
  std::uint64_t solutions = 100'000;
  // The items of all solutions together: `items` plus `items_per_item` for each item of the
  // challenge, so that the bound grows with the instance. A fixed bound has `items_per_item` 0.
  std::uint64_t items = std::uint64_t{1} << 20;
  std::uint64_t items_per_item = 1024;

  // The bound on the items for a challenge of `num_items` items, saturating.
  std::uint64_t items_for(std::uint64_t num_items) const noexcept;
  bool operator==(const SolutionLimits&) const = default;
};

struct CallRequest {
  // Written into `__fuel_remaining` just before the call.
  std::int64_t budget = 0;
  // Copied into a buffer from the shared allocator (capacity = length) that the module takes
  // over. Absent: the module sees a null pointer. An empty text is a non-null pointer with
  // capacity 0 that no allocator made, since a zero-byte release reaches no allocator either.
  std::optional<std::string_view> hyperparameter_text;
  SolutionLimits solution_limits;
};

// Runs `entry_point` once on `challenge` in this process and scores the solutions; the outcome
// is `ok`, `error`, `tampered` or `solution_limit` (a solution past the limits is refused with
// an error value, and the call ends `solution_limit` once entry_point returns). The meters are read
// the moment entry_point returns; the budget is then raised before the host runs module code of its
// own (the error's message and release), so that neither the call's budget nor its figures pay for
// it. A module that exhausts its budget, crashes or never returns takes this process with it:
// isolated calls (isolated_call.hpp) survive all of those.
CallOutcome run_call(const Module& module, const vemt_challenges::knapsack::Challenge& challenge,
                     const CallRequest& request);

}  // namespace vemt_host
