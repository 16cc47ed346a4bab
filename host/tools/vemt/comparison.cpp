/*
 * Pairs the runs of several results files by track and seed, then reduces the pairs to statistics
 * per track and overall. compare_files reads the files, settles their display names and collects
 * differing settings; pair_runs then builds the shared instances, and compare_group turns each
 * group of them into solver summaries and performance profiles. Solvers are identified by file
 * position throughout, with position 0 as the baseline. The pairs hold raw pointers into the
 * files' views, so those runs must stay in place while the pairs are used; a copied Comparison
 * would still point into the original.
 */
#include "comparison.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>

#include "arguments.hpp"
#include "vemt_statistics/describe.hpp"

namespace vemt_cli {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

using InstanceKey = std::string;  // track, a space, seed

InstanceKey key_of(const InstanceRun& run) {
  return run.track + " " + run.seed;
}

// Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is kept:
// both "out/a.jsonl" and "a.jsonl" give "a".
std::string short_name(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  // The size test keeps a file called just ".jsonl" from ending up with an empty name.
  if (name.size() > 6 && name.ends_with(".jsonl")) name.resize(name.size() - 6);
  return name;
}

// The map points into `view`, which must outlive it.
std::unordered_map<InstanceKey, const InstanceRun*> index_runs(const ResultsView& view) {
  std::unordered_map<InstanceKey, const InstanceRun*> runs;
  runs.reserve(view.runs.size());
  for (const InstanceRun& run : view.runs) {
    // On a duplicate, emplace leaves the first entry in place, so `it` still leads to the earlier
    // run and the error can name both.
    const auto [it, inserted] = runs.emplace(key_of(run), &run);
    if (!inserted) {
      throw InputError("'" + view.path + "' holds seed " + run.seed + " on track " + run.track +
                       " twice (instances " + std::to_string(it->second->index) + " and " +
                       std::to_string(run.index) + "), so its lines cannot be paired");
    }
  }
  return runs;
}

// Walks the first file's runs and looks each one up in the other files, so the result keeps the
// first file's order. `files` must not be empty.
std::vector<PairedInstance> pair_runs(std::vector<SolverFile>& files) {
  std::vector<std::unordered_map<InstanceKey, const InstanceRun*>> indexed;
  // The first file's index is never looked up below, but building it is what rejects duplicates in
  // that file.
  for (const SolverFile& file : files) indexed.push_back(index_runs(file.view));
  std::vector<PairedInstance> shared;
  for (const InstanceRun& run : files.front().view.runs) {
    PairedInstance paired{run.track, {&run}};
    for (std::size_t f = 1; f < files.size(); ++f) {
      const auto found = indexed[f].find(key_of(run));
      if (found == indexed[f].end()) break;
      paired.runs.push_back(found->second);
    }
    // A lookup that failed left the list short, so only instances found in every file pass.
    if (paired.runs.size() == files.size()) shared.push_back(std::move(paired));
  }
  // Keys are unique within each file, so one count holds for all of them.
  for (SolverFile& file : files) file.shared = shared.size();
  if (shared.empty()) {
    std::string counts;
    for (const SolverFile& file : files) {
      counts += (counts.empty() ? "" : ", ") + std::string("'") + file.view.path + "' has " +
                std::to_string(file.view.runs.size());
    }
    throw InputError("the files share no instance (same seed and track): " + counts);
  }
  return shared;
}

double value_of(const InstanceRun& run) {
  return run.best_value ? static_cast<double>(*run.best_value) : 0.0;
}

// A run that did not end ok costs infinity even when its fuel is known, so failing early never
// looks cheap.
double fuel_cost(const InstanceRun& run) {
  return run.outcome == "ok" && run.fuel_used ? static_cast<double>(*run.fuel_used) : kInfinity;
}

// Turns "higher is better" into a cost: values 200 and 100 cost 0.005 and 0.01, a ratio of 2. A
// value of 0 costs infinity instead of being divided by.
double value_cost(const InstanceRun& run) {
  const double value = value_of(run);
  return value > 0 ? 1 / value : kInfinity;
}

SolverSummary::Versus versus_baseline(const std::vector<const PairedInstance*>& group,
                                      std::size_t solver) {
  SolverSummary::Versus versus;
  std::vector<double> differences, ratios;
  for (const PairedInstance* paired : group) {
    const InstanceRun& mine = *paired->runs[solver];
    const InstanceRun& base = *paired->runs.front();
    const double difference = value_of(mine) - value_of(base);
    // The conditional selects one of the three counters, and the increment applies to that one;
    // 120 against a baseline of 100 is a win.
    ++(difference > 0 ? versus.wins : difference < 0 ? versus.losses : versus.ties);
    differences.push_back(difference);
    // A zero fuel would mean a division by zero or a ratio of 0, which a geometric mean cannot
    // use. The outcome is not considered here, unlike in fuel_cost.
    if (mine.fuel_used && base.fuel_used && *mine.fuel_used > 0 && *base.fuel_used > 0) {
      ratios.push_back(static_cast<double>(*mine.fuel_used) / static_cast<double>(*base.fuel_used));
    }
  }
  versus.fuel_pairs = ratios.size();
  versus.fuel_ratio = vemt_statistics::geometric_mean(ratios);
  versus.test = vemt_statistics::signed_rank_test(differences);
  return versus;
}

// `group` must not be empty, since the mean gap divides by its size.
GroupComparison compare_group(std::string track, const std::vector<const PairedInstance*>& group,
                              std::size_t solvers, std::size_t profile_points) {
  GroupComparison comparison;
  comparison.track = std::move(track);
  comparison.instances = group.size();
  comparison.solvers.resize(solvers);
  std::vector<std::vector<double>> fuel_costs(solvers), value_costs(solvers), fuels(solvers);
  std::vector<double> gap_sums(solvers, 0);
  for (const PairedInstance* paired : group) {
    double best = 0;
    for (const InstanceRun* run : paired->runs) best = std::max(best, value_of(*run));
    for (std::size_t s = 0; s < solvers; ++s) {
      const InstanceRun& run = *paired->runs[s];
      const double value = value_of(run);
      SolverSummary& summary = comparison.solvers[s];
      if (run.outcome == "ok") ++summary.ok;
      // Every solver that reaches the best value is counted, so the counts can add up to more than
      // the instances. Where nobody has a value, best stays 0 and all of them match.
      if (value == best) ++summary.at_best;
      // With a best of 200, a value of 150 adds 0.25. An instance whose best is 0 adds nothing but
      // still counts in the divisor.
      if (best > 0) gap_sums[s] += (best - value) / best;
      if (run.fuel_used) fuels[s].push_back(static_cast<double>(*run.fuel_used));
      // Both costs are pushed for every run, so one position means the same instance for each
      // solver; `fuels` skips unknown fuel and may be shorter.
      fuel_costs[s].push_back(fuel_cost(run));
      value_costs[s].push_back(value_cost(run));
    }
  }
  for (std::size_t s = 0; s < solvers; ++s) {
    SolverSummary& summary = comparison.solvers[s];
    summary.mean_gap = gap_sums[s] / static_cast<double>(group.size());
    summary.median_fuel = vemt_statistics::summarize(fuels[s]).median;
    if (s > 0) summary.versus = versus_baseline(group, s);
  }
  comparison.fuel_profile = vemt_statistics::performance_profile(fuel_costs, profile_points);
  comparison.value_profile = vemt_statistics::performance_profile(value_costs, profile_points);
  return comparison;
}

// The settings under which solvers compete on equal terms; the module and its build may differ.
constexpr std::string_view kFairnessSettings[] = {"budget",
                                                  "timeout_ns",
                                                  "memory_limit",
                                                  "solution_limits solutions",
                                                  "solution_limits items",
                                                  "solution_limits items_per_item",
                                                  "hyperparameters sha256",
                                                  "sandbox",
                                                  "unchecked"};

// Several recorded values are joined as "A or B"; an empty result means the setting is not
// recorded.
std::string setting_value(const ResultsView& view, std::string_view setting) {
  for (const auto& [name, values] : view.settings) {
    if (name != setting) continue;
    std::string joined;
    for (const std::string& value : values) joined += (joined.empty() ? "" : " or ") + value;
    return joined;
  }
  return "";
}

std::vector<SettingDifference> setting_differences(const std::vector<SolverFile>& files) {
  std::vector<SettingDifference> differences;
  for (std::string_view setting : kFairnessSettings) {
    SettingDifference difference{std::string(setting), {}};
    for (const SolverFile& file : files) {
      difference.values.push_back(setting_value(file.view, setting));
    }
    // A file written before descriptions existed records only the budget: what it does not
    // record is not a difference.
    const auto& values = difference.values;
    const bool recorded = std::none_of(values.begin(), values.end(),
                                       [](const std::string& value) { return value.empty(); });
    // If no two neighbours differ, all values are equal, so comparing adjacent ones is enough:
    // "5", "5", "7" is found at the second pair.
    if (recorded &&
        std::adjacent_find(values.begin(), values.end(), std::not_equal_to<>()) != values.end()) {
      differences.push_back(std::move(difference));
    }
  }
  return differences;
}

}  // namespace

// `paths` must name at least one file, because the first one serves as the baseline.
Comparison compare_files(const std::vector<std::string>& paths, std::size_t profile_points,
                         std::uint64_t max_bytes) {
  Comparison comparison;
  for (const std::string& path : paths) {
    comparison.files.push_back({short_name(path), read_results_view(path, max_bytes), 0});
  }
  // Files of one name in different folders are told apart by their paths.
  for (SolverFile& file : comparison.files) {
    const auto same_name = [&](const SolverFile& other) { return other.name == file.name; };
    if (std::count_if(comparison.files.begin(), comparison.files.end(), same_name) > 1) {
      for (SolverFile& named : comparison.files) {
        // same_name compares with file.name by reference, so the other files are renamed first and
        // `file` itself last; changing it earlier would stop the rest from matching.
        if (same_name(named) && &named != &file) named.name = named.view.path;
      }
      file.name = file.view.path;
    }
  }
  comparison.differences = setting_differences(comparison.files);
  // Runs once the file list is complete, since the pairs point into its views.
  comparison.shared = pair_runs(comparison.files);
  std::vector<const PairedInstance*> all;
  for (const PairedInstance& paired : comparison.shared) all.push_back(&paired);
  for (const std::string& track : comparison.files.front().view.tracks) {
    std::vector<const PairedInstance*> group;
    for (const PairedInstance* paired : all) {
      if (paired->track == track) group.push_back(paired);
    }
    // A track of the first file may have no shared instance, and compare_group cannot take an
    // empty group.
    if (group.empty()) continue;
    comparison.groups.push_back(
        compare_group(track, group, comparison.files.size(), profile_points));
  }
  // `all` is never empty here: pair_runs throws when nothing is shared.
  comparison.groups.push_back(compare_group("", all, comparison.files.size(), profile_points));
  return comparison;
}

}  // namespace vemt_cli
