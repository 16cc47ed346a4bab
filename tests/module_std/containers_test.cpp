// The module's tree steps, bucket policy and byte hash, run as module code under random
// insertions and erasures.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "vemt/abi.hpp"

namespace {

constexpr std::int64_t kBudget = std::int64_t{1} << 40;

// The containers stay right: random insertions and erasures agree with a sorted reference, and
// the tree stays red-black.
TEST(StandardLibrary, ContainersStayConsistentUnderInsertionsAndErasures) {
  void* handle = dlopen(VEMT_CONTAINER_STRESS_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using Stress = int (*)(std::uint64_t, int);
  const auto tree = reinterpret_cast<Stress>(dlsym(handle, "fixture_tree_disagreements"));
  const auto hash = reinterpret_cast<Stress>(dlsym(handle, "fixture_hash_disagreements"));
  auto* fuel = static_cast<std::int64_t*>(dlsym(handle, vemt::kFuelRemainingSymbol));
  ASSERT_TRUE(tree != nullptr && hash != nullptr && fuel != nullptr);
  for (std::uint64_t seed : {1, 2, 3}) {
    *fuel = kBudget;
    EXPECT_EQ(tree(seed, 3000), 0) << "seed " << seed;
    EXPECT_EQ(hash(seed, 5000), 0) << "seed " << seed;
  }
  dlclose(handle);
}

}  // namespace
