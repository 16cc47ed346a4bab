// Batches: one module over many instances, each an isolated call, several at once in worker
// processes, their results handed on in instance order whatever the order in which the calls
// end.
//
// Instance order: track by track in the order the tracks were given, and within a track seed by
// seed, so instance `t * S + k` is seed k on track t (S seeds per track).
//
// Derived seeds (`derive_seeds(B, S)`): seed k is the 32 bytes of the xoshiro256++ steps 4k,
// 4k+1, 4k+2 and 4k+3, each written as 8 little-endian bytes, of the generator that instance
// generation would seed from B (B's bytes as four little-endian state words; an all-zero B
// replaced by the SplitMix64 expansion of 0). So anyone holding the challenge library's
// `SeededRng::from_seed_bytes(B)` and `draw_u64` recomputes seed k without vemt.
//
// An interrupt (SIGINT, SIGTERM) caught by an `InterruptCatcher` stops a batch: no further call
// starts, the calls in flight are abandoned (killed with their workers), and the results
// already handed on are all the caller has.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "vemt/error.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/isolated_call.hpp"
#include "vemt_host/outcome.hpp"

namespace vemt_host {

struct Instance {
  std::uint64_t index = 0;
  vemt_challenges::knapsack::Seed seed{};
  vemt_challenges::knapsack::Track track;
};

// Shard I of N: the instances whose index is congruent to I modulo N.
struct Shard {
  std::uint64_t index = 0;
  std::uint64_t count = 1;

  bool whole() const noexcept { return count == 1; }
  bool holds(std::uint64_t instance_index) const noexcept {
    return instance_index % count == index;
  }
  // "I/N".
  std::string to_string() const;
};

// The first `count` seeds derived from `base` (see the top of this file).
std::vector<vemt_challenges::knapsack::Seed> derive_seeds(
    const vemt_challenges::knapsack::Seed& base, std::uint64_t count);

// Every instance of `tracks` × `seeds` that `shard` holds, in instance order.
std::vector<Instance> shard_instances(std::span<const vemt_challenges::knapsack::Track> tracks,
                                      std::span<const vemt_challenges::knapsack::Seed> seeds,
                                      const Shard& shard);

struct BatchCallSettings {
  CallRequest request;
  // The budget of the instance at each position, when instances differ in it (a replay of
  // recorded results); null: `request.budget` for all.
  std::function<std::int64_t(std::size_t position)> budget_of;
  IsolationOptions isolation;
  std::size_t jobs = 1;
};

// Catches SIGINT and SIGTERM while it lives. The first one is noted and stops the batch; the
// handler then steps aside, so a second one ends the process the usual way.
class InterruptCatcher {
 public:
  InterruptCatcher();
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  static bool interrupted() noexcept;

 private:
  struct sigaction previous_interrupt_ {};
  struct sigaction previous_terminate_ {};
};

// Turns the outcome of the instance at `position` into its line; runs in a worker.
using LineMaker = std::function<std::string(std::size_t position, const CallOutcome& outcome)>;
// Receives each line in position order, in this process.
using LineSink = std::function<void(std::size_t position, std::string line)>;

// Runs every instance (generating its challenge in the worker that calls it) and hands each
// line to `sink` in order. Returns how many were handed on: all of them unless interrupted.
// Fails when a call or a worker cannot be started, or a worker ends without its reply.
vemt::Result<std::size_t> run_in_order(const Zygote& zygote, std::span<const Instance> instances,
                                       const BatchCallSettings& settings,
                                       const LineMaker& make_line, const LineSink& sink);

// The number of cores this process may run on.
std::size_t available_cores();

}  // namespace vemt_host
