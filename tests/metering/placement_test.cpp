// Spanning-tree placement against updates at the top of every block: one fixture source built
// both ways must show, on every path, the same pending amounts at every call out of it and the
// same committed amounts after every return; with budget checks at back-edges, a walk must also
// run out of fuel at the same point with the same signature.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"

namespace {

constexpr std::int64_t kLargeBudget = std::int64_t{1} << 40;

// What the host sees at one call of `observe`, or after the walk returned (where = -1).
struct Observation {
  int where;
  std::int64_t pending_fuel;
  std::uint64_t pending_signature;
  std::int64_t spent;
  std::uint64_t signature;
  bool operator==(const Observation&) const = default;
};

void PrintTo(const Observation& o, std::ostream* out) {
  *out << "{at " << o.where << ", pending " << o.pending_fuel << "/" << o.pending_signature
       << ", committed " << o.spent << "/" << o.signature << "}";
}

class PlacementBuild {
 public:
  explicit PlacementBuild(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    fuel_ = symbol<std::int64_t>("__fuel_remaining");
    signature_ = symbol<std::uint64_t>("__runtime_signature");
    walk_ = symbol<std::uint64_t(std::uint64_t, int, void (*)(int))>("placement_walk");
    pending_fuel_ = symbol<std::int64_t*()>("placement_pending_fuel")();
    pending_signature_ = symbol<std::uint64_t*()>("placement_pending_signature")();
  }
  PlacementBuild(const PlacementBuild&) = delete;
  PlacementBuild& operator=(const PlacementBuild&) = delete;
  ~PlacementBuild() { dlclose(handle_); }

  // Every observation of one walk, from a fresh budget.
  std::vector<Observation> walk(std::uint64_t seed, int steps) const {
    std::vector<Observation> seen;
    current_ = this;
    recording_ = &seen;
    *fuel_ = kLargeBudget;
    const std::uint64_t start = *signature_;
    start_signature_ = start;
    walk_(seed, steps, [](int where) { current_->record(where); });
    record(-1);
    return seen;
  }

  // What a walk on `budget` prints in a child process, one line per observation (where, pending
  // fuel, fuel left), then the exhaustion report, from a signature set to the same start in
  // every build; and how the child ended.
  std::string run_out(std::uint64_t seed, int steps, std::int64_t budget) const {
    current_ = this;
    const vemt_metering_test::ChildOutcome outcome = vemt_metering_test::run_in_child([&] {
      *fuel_ = budget;
      *signature_ = 0x5eed;
      walk_(seed, steps, [](int where) {
        std::printf("%d %" PRId64 " %" PRId64 "\n", where, *current_->pending_fuel_,
                    *current_->fuel_);
      });
    });
    return outcome.output + "status " + std::to_string(outcome.status);
  }

 private:
  template <class T>
  T* symbol(const char* name) const {
    void* address = dlsym(handle_, name);
    if (address == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<T*>(address);
  }

  void record(int where) const {
    recording_->push_back({where, *pending_fuel_, *pending_signature_, kLargeBudget - *fuel_,
                           *signature_ ^ start_signature_});
  }

  void* handle_;
  std::int64_t* fuel_ = nullptr;
  std::uint64_t* signature_ = nullptr;
  std::uint64_t (*walk_)(std::uint64_t, int, void (*)(int)) = nullptr;
  std::int64_t* pending_fuel_ = nullptr;
  std::uint64_t* pending_signature_ = nullptr;
  static inline const PlacementBuild* current_ = nullptr;
  static inline std::vector<Observation>* recording_ = nullptr;
  static inline std::uint64_t start_signature_ = 0;
};

TEST(Placement, SpanningTreeShowsWhatPerBlockUpdatesShowOnEveryPath) {
  const PlacementBuild per_block(VEMT_PER_BLOCK_PATH);
  const PlacementBuild tree(VEMT_TREE_PATH);
  int pending_seen = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    const int steps = static_cast<int>(seed % 37);
    const std::vector<Observation> expected = per_block.walk(seed * 0x9e3779b97f4a7c15ULL, steps);
    ASSERT_EQ(tree.walk(seed * 0x9e3779b97f4a7c15ULL, steps), expected) << "seed " << seed;
    for (const Observation& o : expected) pending_seen += o.pending_fuel != 0;
  }
  EXPECT_GT(pending_seen, 400) << "the walks should observe amounts in flight";
}

// Budget checks at back-edges charge nothing and flush nothing while the budget lasts: the
// walks show what they show without them.
TEST(Placement, LoopChecksShowWhatReturnOnlyChecksShow) {
  const PlacementBuild tree(VEMT_TREE_PATH);
  const PlacementBuild loop_checks(VEMT_LOOP_CHECKS_PATH);
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    const int steps = static_cast<int>(seed % 37);
    ASSERT_EQ(loop_checks.walk(seed * 0x9e3779b97f4a7c15ULL, steps),
              tree.walk(seed * 0x9e3779b97f4a7c15ULL, steps))
        << "seed " << seed;
  }
}

// A check at a back-edge sees what per-block updates have gathered on the trips so far: loops
// with checks keep their updates inside, so a walk stopped mid-loop stops at the same trip.
TEST(Placement, LoopChecksRunOutWhereTheyRunOutWithPerBlockUpdates) {
  const PlacementBuild per_block(VEMT_PER_BLOCK_LOOP_CHECKS_PATH);
  const PlacementBuild tree(VEMT_LOOP_CHECKS_PATH);
  int ran_out = 0;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    const std::uint64_t walk_seed = seed * 0x9e3779b97f4a7c15ULL;
    const int steps = static_cast<int>(seed % 37);
    const std::int64_t full = tree.walk(walk_seed, steps).back().spent;
    for (const std::int64_t budget : {full / 7, full / 3, full / 2, full - full / 5, full - 1}) {
      const std::string expected = per_block.run_out(walk_seed, steps, budget);
      ASSERT_EQ(tree.run_out(walk_seed, steps, budget), expected)
          << "seed " << seed << ", budget " << budget;
      ran_out += expected.ends_with("status 87");
    }
  }
  EXPECT_GT(ran_out, 100) << "the walks should run out of fuel";
}

// Deferred commits keep internal returns off the globals, but publish before every call out of
// the module and commit in full at the return to the host: the walks show what per-return
// commits show, and a walk that runs out reports at the same return with the same signature.
TEST(Placement, DeferredCommitsShowWhatPerReturnCommitsShow) {
  const PlacementBuild deferred(VEMT_TREE_PATH);
  const PlacementBuild per_return(VEMT_PER_RETURN_PATH);
  int ran_out = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    const std::uint64_t walk_seed = seed * 0x9e3779b97f4a7c15ULL;
    const int steps = static_cast<int>(seed % 37);
    const std::vector<Observation> expected = per_return.walk(walk_seed, steps);
    ASSERT_EQ(deferred.walk(walk_seed, steps), expected) << "seed " << seed;
    if (seed > 40) continue;
    const std::int64_t full = expected.back().spent;
    for (const std::int64_t budget : {std::int64_t{0}, full / 7, full / 2, full - 1, full}) {
      const std::string ending = per_return.run_out(walk_seed, steps, budget);
      ASSERT_EQ(deferred.run_out(walk_seed, steps, budget), ending)
          << "seed " << seed << ", budget " << budget;
      ran_out += ending.ends_with("status 87");
    }
  }
  EXPECT_GT(ran_out, 100) << "the walks should run out of fuel";
}

// The builds of the random programs: "reference,default" pairs, separated by ':'.
std::vector<std::pair<std::string, std::string>> random_program_builds() {
  std::vector<std::pair<std::string, std::string>> builds;
  const std::string listed = VEMT_RANDOM_PROGRAMS;
  for (std::size_t start = 0; start < listed.size();) {
    const std::size_t end = std::min(listed.find(':', start), listed.size());
    const std::string pair = listed.substr(start, end - start);
    const std::size_t comma = pair.find(',');
    builds.emplace_back(pair.substr(0, comma), pair.substr(comma + 1));
    start = end + 1;
  }
  return builds;
}

class RandomProgram : public testing::TestWithParam<std::pair<std::string, std::string>> {};

// A program of random control flow (internal, variadic and table-called functions, recursion,
// throws through cleanups that call back, catches, allocations), built as the reference
// (updates in every block, a flush before every call, a commit at every return) and as modules
// are by default (updates on a spanning tree, the amounts handed to internal callees in
// arguments, deferred commits): every walk shows the same amounts at every call back and after
// it, and every budget of a sweep ends it the same way.
TEST_P(RandomProgram, ShowsWhatTheReferenceShows) {
  const PlacementBuild reference(GetParam().first.c_str());
  const PlacementBuild built(GetParam().second.c_str());
  std::size_t observed = 0;
  int ran_out = 0;
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    const std::uint64_t walk_seed = seed * 0x9e3779b97f4a7c15ULL;
    const int steps = static_cast<int>(seed % 23);
    const std::vector<Observation> expected = reference.walk(walk_seed, steps);
    ASSERT_EQ(built.walk(walk_seed, steps), expected) << "seed " << seed;
    observed += expected.size();
    if (seed > 12) continue;
    const std::int64_t full = expected.back().spent;
    for (const std::int64_t budget : {std::int64_t{0}, full / 7, full / 3, full / 2, full - 1}) {
      const std::string ending = reference.run_out(walk_seed, steps, budget);
      ASSERT_EQ(built.run_out(walk_seed, steps, budget), ending)
          << "seed " << seed << ", budget " << budget;
      ran_out += ending.ends_with("status 87");
    }
  }
  EXPECT_GT(observed, 200u) << "the walks should call back";
  EXPECT_GT(ran_out, 20) << "the walks should run out of fuel";
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomProgram, testing::ValuesIn(random_program_builds()),
                         [](const auto& info) { return "Seed" + std::to_string(info.index + 1); });

}  // namespace
