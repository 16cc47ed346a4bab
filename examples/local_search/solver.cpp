// A knapsack module: local search from the greedy selection, with flip moves (add or remove one
// item) and swap moves (one selected item out, another in). Each iteration draws an item at
// random: a selected one leaves if that adds value; one outside comes in if it fits and adds
// value, or else takes the place of the selected item whose swap adds the most. Every
// improvement goes to the host at once, so an interrupted run has handed over its best.
//
// Hyperparameters (a JSON object, all optional): "iterations", the number of items drawn
// (default 2000); "seed", mixed into the random source, which is otherwise fixed by the
// challenge's seed (default 0).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "greedy.hpp"
#include "selection.hpp"
#include "vemt_algorithms/keyed_hash.hpp"
#include "vemt_algorithms/seeded_hasher.hpp"
#include "vemt_kit/module_kit.hpp"

namespace {

using vemt_examples::Selection;

struct Settings {
  std::uint64_t iterations = 2000;
  std::uint64_t seed = 0;
};

// The unsigned integer under `key`, the default when there is none, or an error.
vemt::Result<std::uint64_t> unsigned_setting(const vemt_json::Object& map, std::string_view key,
                                             std::uint64_t fallback) {
  const vemt_json::Value* value = map.find(key);
  if (value == nullptr) return fallback;
  if (const std::uint64_t* number = value->as_u64()) return *number;
  return vemt::Error::formatted("hyperparameter \"" + std::string(key) +
                                "\" must be an unsigned integer");
}

vemt::Result<Settings> read_settings(const vemt_kit::Hyperparameters& hyperparameters) {
  Settings settings;
  if (!hyperparameters) return settings;
  for (const vemt_json::Member& member : *hyperparameters) {
    if (member.key != "iterations" && member.key != "seed") {
      return vemt::Error::formatted("unknown hyperparameter \"" + member.key + "\"");
    }
  }
  vemt::Result<std::uint64_t> iterations =
      unsigned_setting(*hyperparameters, "iterations", settings.iterations);
  if (!iterations) return std::move(iterations).error();
  vemt::Result<std::uint64_t> seed = unsigned_setting(*hyperparameters, "seed", settings.seed);
  if (!seed) return std::move(seed).error();
  settings.iterations = iterations.value();
  settings.seed = seed.value();
  return settings;
}

// Random numbers as the keyed hash of a counter, with keys from the challenge's seed and the
// "seed" hyperparameter: the same call makes the same moves on every run and machine.
class RandomSource {
 public:
  RandomSource(const vemt_kit::Challenge& challenge, std::uint64_t seed)
      : keys_(vemt_algorithms::seeded_hasher(challenge.seed)) {
    keys_.key0 ^= seed;
  }

  // Uniform below `bound` (at least 1), by multiply and shift: the bias is below bound / 2^64.
  std::size_t below(std::size_t bound) {
    vemt_algorithms::KeyedHashState state(keys_);
    state.write_u64(counter_++);
    return static_cast<std::size_t>((static_cast<unsigned __int128>(state.finish()) * bound) >> 64);
  }

 private:
  vemt_algorithms::HasherKeys keys_;
  std::uint64_t counter_ = 0;
};

// The selected item whose place `in` takes with the largest positive gain, if any.
std::optional<std::size_t> best_swap_out(const Selection& selection, std::size_t in) {
  std::optional<std::size_t> best;
  std::int64_t best_gain = 0;
  for (std::size_t out = 0; out < selection.item_count(); ++out) {
    if (!selection.chosen(out) ||
        selection.weight_left() + selection.weight(out) < selection.weight(in)) {
      continue;
    }
    const std::int64_t gain = selection.swap_gain(out, in);
    if (gain > best_gain) {
      best = out;
      best_gain = gain;
    }
  }
  return best;
}

// One move around `item` if one adds value; whether it moved.
bool improve_around(Selection& selection, std::size_t item) {
  if (selection.chosen(item)) {
    if (selection.gain(item) >= 0) return false;
    selection.remove(item);
    return true;
  }
  if (selection.gain(item) > 0 && selection.fits(item)) {
    selection.add(item);
    return true;
  }
  const std::optional<std::size_t> out = best_swap_out(selection, item);
  if (!out) return false;
  selection.remove(*out);
  selection.add(item);
  return true;
}

vemt::Status solve(const vemt_kit::Challenge& challenge, vemt_kit::SolutionSink& solutions,
                   const vemt_kit::Hyperparameters& hyperparameters) {
  vemt::Result<Settings> settings = read_settings(hyperparameters);
  if (!settings) return std::move(settings).error();

  Selection selection(challenge);
  vemt_examples::fill_by_value_per_weight(selection);
  if (vemt::Status refused = solutions.submit(selection.solution())) return refused;
  if (selection.item_count() == 0) return std::nullopt;

  RandomSource random(challenge, settings.value().seed);
  for (std::uint64_t iteration = 0; iteration < settings.value().iterations; ++iteration) {
    if (!improve_around(selection, random.below(selection.item_count()))) continue;
    if (vemt::Status refused = solutions.submit(selection.solution())) return refused;
  }
  return std::nullopt;
}

}  // namespace

VEMT_MODULE(solve,
            "Local search for knapsack: starts from the greedy selection by value per weight and\n"
            "improves it with flip and swap moves around randomly drawn items, handing every\n"
            "improvement to the host. Hyperparameters: {\"iterations\": N (default 2000),\n"
            "\"seed\": N (default 0)}; the moves depend on the challenge's seed and \"seed\".\n")
