// Batches run through the host library alone, as an embedding program runs them.
#include "vemt_host/batch.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using vemt_challenges::knapsack::Challenge;
using vemt_challenges::knapsack::Seed;
using vemt_challenges::knapsack::Track;

// Runs batches of generated instances through run_in_order, which turns each call's outcome into a
// line with one callback and hands the line on with another. The first test runs several jobs and
// checks that lines arrive in instance order and match isolated calls made one by one. The second
// raises an interrupt while a line is being handed on and checks that the batch stops there.
constexpr std::int64_t kBudget = 10'000'000;

vemt_host::Zygote load_shipped_module() {
  vemt::Result<vemt_host::Zygote> zygote = vemt_host::Zygote::load(VEMT_MODULE_PATH);
  if (!zygote) {
    // Recording the failure does not stop execution, so the abort below keeps value() from being
    // taken from a failed load.
    ADD_FAILURE() << zygote.error().message();
    std::abort();
  }
  return std::move(zygote).value();
}

// What a line records of an outcome here: enough to tell two calls apart.
std::string describe(const vemt_host::CallOutcome& outcome) {
  return std::to_string(outcome.fuel_used()) + "/" + std::to_string(outcome.runtime_signature);
}

std::vector<vemt_host::Instance> some_instances() {
  const std::vector<Track> tracks = {{.num_items = 20, .density = 50},
                                     {.num_items = 40, .density = 25}};
  return vemt_host::shard_instances(tracks, vemt_host::derive_seeds(Seed{7}, 4),
                                    vemt_host::Shard{});
}

TEST(Batch, HandsOnEveryLineInInstanceOrderAsSingleCallsWouldGiveThem) {
  const vemt_host::Zygote zygote = load_shipped_module();
  const std::vector<vemt_host::Instance> instances = some_instances();
  vemt_host::BatchCallSettings settings;
  settings.request.budget = kBudget;
  // More than one job lets calls finish out of order, which gives the order check below its
  // meaning.
  settings.jobs = 3;
  std::vector<std::size_t> positions;
  std::vector<std::string> lines;
  const vemt::Result<std::size_t> ran = vemt_host::run_in_order(
      zygote, instances, settings,
      [](std::size_t, const vemt_host::CallOutcome& outcome) { return describe(outcome); },
      [&](std::size_t position, std::string line) {
        // The vectors have no lock, so this relies on lines being handed on one at a time.
        positions.push_back(position);
        lines.push_back(std::move(line));
      });
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran.value(), instances.size());
  for (std::size_t k = 0; k < instances.size(); ++k) {
    EXPECT_EQ(positions[k], k);
    // The challenge is rebuilt from the same seed and track and run with the batch's own request
    // and isolation settings, so fuel and signature must agree exactly.
    const Challenge challenge = Challenge::generate_instance(instances[k].seed, instances[k].track);
    const vemt::Result<vemt_host::CallOutcome> single =
        vemt_host::run_isolated_call(zygote, challenge, settings.request, settings.isolation);
    ASSERT_TRUE(single) << single.error().message();
    EXPECT_EQ(lines[k], describe(single.value())) << "instance " << k;
  }
}

TEST(Batch, AnInterruptStopsItAfterTheLinesAlreadyHandedOn) {
  const vemt_host::Zygote zygote = load_shipped_module();
  const std::vector<vemt_host::Instance> instances = some_instances();
  vemt_host::BatchCallSettings settings;
  settings.request.budget = kBudget;
  // The catcher must exist before the batch starts: without a handler, SIGINT would end the test
  // process.
  const vemt_host::InterruptCatcher interrupts;
  const vemt::Result<std::size_t> ran = vemt_host::run_in_order(
      zygote, instances, settings,
      [](std::size_t, const vemt_host::CallOutcome& outcome) { return describe(outcome); },
      [](std::size_t, std::string) { std::raise(SIGINT); });
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(vemt_host::InterruptCatcher::interrupted());
  // Only the first line was handed on, although more instances were waiting.
  EXPECT_EQ(ran.value(), 1u);
}

}  // namespace
