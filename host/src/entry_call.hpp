// The steps of one call shared by the in-process and the isolated path.
#pragma once

#include "vemt/abi.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/module.hpp"
#include "vemt_host/outcome.hpp"

namespace vemt_host::internal {

// The budget the host gives the module before it runs module code for its own needs once the
// call is over: far above any call's budget, far from overflow.
inline constexpr std::int64_t kHostWorkBudget = std::int64_t{1} << 62;

// Hands over the text, writes the budget, calls entry_point with `callback`, reads the meters
// the moment it returns, then raises the budget and copies and releases the error. The
// outcome's ending is `ok` or `error` (or `tampered`, see check_meters); its solutions are left
// to the callback.
CallOutcome call_entry_point(const Module& module,
                             const vemt_challenges::knapsack::Challenge& challenge,
                             const CallRequest& request, VemtSolutionCallback callback);

}  // namespace vemt_host::internal
