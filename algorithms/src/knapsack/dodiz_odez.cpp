/*
 * Answers every solve request with one fixed error and prints a fixed help text, reading neither
 * the challenge nor the hyperparameters.
 */
#include "vemt_algorithms/knapsack/dodiz_odez.hpp"

#include <cstdio>

#include "vemt/fault.hpp"

namespace vemt_algorithms::knapsack::dodiz_odez {

vemt::Status solve_challenge(const vemt_challenges::knapsack::Challenge& /*challenge*/,
                             VemtSolutionCallback /*solution_callback*/,
                             const std::optional<vemt_json::Object>& /*hyperparameter_map*/) {
  return vemt::Error::fixed(kRetiredMessage);
}

void help() noexcept {
  const bool written =
      std::fwrite(kHelpText.data(), 1, kHelpText.size(), stdout) == kHelpText.size();
  // fwrite may only fill stdio's buffer, so the flush is what brings a failed write to light.
  if (!written || std::fflush(stdout) != 0) vemt::raise_fault("failed to write the help text");
}

}  // namespace vemt_algorithms::knapsack::dodiz_odez
