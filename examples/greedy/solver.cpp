// A knapsack module: greedy by value per weight, pair interactions included. It hands one
// solution to the host.
#include "greedy.hpp"
#include "vemt_kit/module_kit.hpp"

namespace {

vemt::Status solve(const vemt_kit::Challenge& challenge, vemt_kit::SolutionSink& solutions,
                   const vemt_kit::Hyperparameters& /*hyperparameters*/) {
  vemt_examples::Selection selection(challenge);
  vemt_examples::fill_by_value_per_weight(selection);
  return solutions.submit(selection.solution());
}

}  // namespace

VEMT_MODULE(solve,
            "Greedy knapsack: repeatedly takes the item that adds the most value (its own and its\n"
            "interaction with the items taken) per unit of weight. No hyperparameters.\n")
