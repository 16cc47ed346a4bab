// Solvers compared on the instances their results files share (same seed and track), per
// track and over all of them, each against the first file's solver (the baseline).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "results_view.hpp"
#include "vemt_statistics/performance_profile.hpp"
#include "vemt_statistics/signed_rank.hpp"

namespace vemt_cli {

struct SolverFile {
  std::string name;  // short, for tables: the file name without folder and ".jsonl"
  ResultsView view;
  std::size_t shared = 0;  // of view.runs, how many every other file ran as well
};

// One shared instance: the run of each file, in the order of the files.
struct PairedInstance {
  std::string track;
  std::vector<const InstanceRun*> runs;
};

// How one solver did on a group of shared instances. A missing best value counts as 0 (no
// admissible solution), below any value a solution can have.
struct SolverSummary {
  std::size_t ok = 0;
  std::size_t at_best = 0;  // instances where its value is the best any solver found
  double mean_gap = 0;      // mean of (best − value) / best, 0 where best is 0
  double median_fuel = 0;   // over instances with their fuel known
  // Against the baseline; absent for the baseline itself.
  struct Versus {
    std::size_t wins = 0, ties = 0, losses = 0;  // on best value
    double fuel_ratio = 0;                       // geometric mean of fuel / baseline's fuel
    std::size_t fuel_pairs = 0;                  // instances where both fuels are known and above 0
    vemt_statistics::SignedRankTest test;        // of value − baseline's value
  };
  std::optional<Versus> versus;
};

struct GroupComparison {
  std::string track;  // empty for all tracks together
  std::size_t instances = 0;
  std::vector<SolverSummary> solvers;
  // Costs for performance profiles: fuel of instances that ended ok, and 1/value.
  vemt_statistics::PerformanceProfile fuel_profile;
  vemt_statistics::PerformanceProfile value_profile;
};

// A setting that makes the runs unequal (budget, limits, hyperparameters, sandbox) and that
// every file records, not all alike: its value in each file, in the order of the files.
struct SettingDifference {
  std::string setting;
  std::vector<std::string> values;
};

struct Comparison {
  std::vector<SolverFile> files;
  std::vector<SettingDifference> differences;
  std::vector<PairedInstance> shared;   // in the first file's order
  std::vector<GroupComparison> groups;  // per track in the first file's order, then all
};

// Reads and pairs the files. Throws InputError when a file holds one instance twice or the
// files share no instance (naming how many each holds).
Comparison compare_files(const std::vector<std::string>& paths, std::size_t profile_points,
                         std::uint64_t max_bytes);

}  // namespace vemt_cli
