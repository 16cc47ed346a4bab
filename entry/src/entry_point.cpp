// The module's two exports, from the author kit: the retired knapsack algorithm behind the
// kit's entry sequence and fault guard.
#include "vemt_algorithms/knapsack/dodiz_odez.hpp"
#include "vemt_kit/module_kit.hpp"

namespace {

namespace algorithm = vemt_algorithms::knapsack::dodiz_odez;

// The algorithm takes the host's callback as it came in.
vemt::Status solve(const vemt_kit::Challenge& challenge, vemt_kit::SolutionSink& solutions,
                   const vemt_kit::Hyperparameters& hyperparameters) {
  return algorithm::solve_challenge(challenge, solutions.callback(), hyperparameters);
}

}  // namespace

VEMT_MODULE(solve, algorithm::help)
