// Running one call of a module's `entry_point` and collecting what it produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/module.hpp"
#include "vemt_host/outcome.hpp"

namespace vemt_host {

struct CallRequest {
  // Written into `__fuel_remaining` just before the call.
  std::int64_t budget = 0;
  // Copied into a buffer from the shared allocator (capacity = length) that the module takes
  // over. Absent: the module sees a null pointer. An empty text is a non-null pointer with
  // capacity 0 that no allocator made, since a zero-byte release reaches no allocator either.
  std::optional<std::string_view> hyperparameter_text;
};

// Runs `entry_point` once on `challenge` in this process and scores the solutions; the outcome
// is `ok`, `error` or `tampered`. The meters are read the moment entry_point returns; the
// budget is then raised before the host runs module code of its own (the error's message and
// release), so that neither the call's budget nor its figures pay for it. A module that
// exhausts its budget, crashes or never returns takes this process with it: isolated calls
// (isolated_call.hpp) survive all of those.
CallOutcome run_call(const Module& module, const vemt_challenges::knapsack::Challenge& challenge,
                     const CallRequest& request);

}  // namespace vemt_host
