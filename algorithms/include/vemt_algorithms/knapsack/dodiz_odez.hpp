// The retired knapsack algorithm `dodiz_odez`: every call answers with the same error.
#pragma once

#include <optional>

#include "vemt/abi.hpp"
#include "vemt/error.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_json/value.hpp"

namespace vemt_algorithms::knapsack::dodiz_odez {

inline constexpr std::string_view kRetiredMessage = "This algorithm is no longer compatible.";
inline constexpr std::string_view kHelpText = "No help information available.\n";

// Ignores its arguments and returns the error `kRetiredMessage`.
vemt::Status solve_challenge(const vemt_challenges::knapsack::Challenge& challenge,
                             VemtSolutionCallback solution_callback,
                             const std::optional<vemt_json::Object>& hyperparameter_map);

// Writes `kHelpText` to standard output; a failed write faults (and so ends the process, since
// no fault may leave this function).
void help() noexcept;

}  // namespace vemt_algorithms::knapsack::dodiz_odez
