// Running one call of a module's `entry_point` and collecting what it produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/module.hpp"

namespace vemt_host {

struct CallRequest {
  // Written into `__fuel_remaining` just before the call.
  std::int64_t budget = 0;
  // Copied into a buffer from the shared allocator (capacity = length) that the module takes
  // over. Absent: the module sees a null pointer. An empty text is a non-null pointer with
  // capacity 0 that no allocator made, since a zero-byte release reaches no allocator either.
  std::optional<std::string_view> hyperparameter_text;
};

struct CallOutcome {
  // The error's message, copied before the error value was released; absent on success.
  std::optional<std::string> error_message;
  std::int64_t budget = 0;
  std::int64_t fuel_remaining = 0;
  std::uint64_t runtime_signature = 0;
  MemoryCounters memory;
  // Every solution the module handed over through the callback, in order, copied.
  std::vector<vemt_challenges::knapsack::Solution> solutions;

  bool ok() const noexcept { return !error_message.has_value(); }
  std::int64_t fuel_used() const noexcept { return budget - fuel_remaining; }
};

// Runs `entry_point` once on `challenge`. A module that exhausts its budget ends the process
// with exit status 87 and this function does not return.
CallOutcome run_call(const Module& module, const vemt_challenges::knapsack::Challenge& challenge,
                     const CallRequest& request);

}  // namespace vemt_host
