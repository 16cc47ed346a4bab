// The steps of one call shared by the in-process and the isolated path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vemt/abi.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/module.hpp"
#include "vemt_host/outcome.hpp"

namespace vemt_host::internal {

// The budget the host gives the module before it runs module code for its own needs once the
// call is over: far above any call's budget, far from overflow.
inline constexpr std::int64_t kHostWorkBudget = std::int64_t{1} << 62;

// A bound of SolutionLimits that a solution would pass: the count of solutions, or their items
// together.
struct PassedLimit {
  bool items = false;
  std::uint64_t bound = 0;

  // As CallOutcome::limit_passed has it.
  std::string text() const;
};

// Counts what a call's solutions add up to, against its limits.
class SolutionCounter {
 public:
  SolutionCounter(const SolutionLimits& limits, std::uint64_t num_items) noexcept
      : max_solutions_(limits.solutions), max_items_(limits.items_for(num_items)) {}

  // Counts one more solution of `items` items, unless it passes a bound: then it is not
  // counted, and the bound is returned.
  std::optional<PassedLimit> take(std::uint64_t items) noexcept;

  std::uint64_t max_solutions() const noexcept { return max_solutions_; }
  std::uint64_t max_items() const noexcept { return max_items_; }

 private:
  std::uint64_t max_solutions_;
  std::uint64_t max_items_;
  std::uint64_t solutions_ = 0;
  std::uint64_t items_ = 0;
};

// Hands over the text, writes the budget, calls entry_point with `callback`, reads the meters
// the moment it returns, then raises the budget and copies and releases the error. The
// outcome's ending is `ok` or `error` (or `tampered`, see check_meters); its solutions are left
// to the callback. With `uncounted_bytes` (for a process that makes no other call meanwhile, a
// call's child), it also says how many more bytes the shared allocator was asked for during the
// call than the module counted: requests made behind the accounting.
CallOutcome call_entry_point(const Module& module,
                             const vemt_challenges::knapsack::Challenge& challenge,
                             const CallRequest& request, VemtSolutionCallback callback,
                             std::uint64_t* uncounted_bytes = nullptr);

}  // namespace vemt_host::internal
