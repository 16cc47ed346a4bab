// The shared allocator: alignment kept through every operation, and an exact ledger under
// concurrent use.
#include "vemt_host/allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "vemt/abi.hpp"

namespace {

// Exercises the shared allocator's C interface directly, without a module. One parameterised test
// takes a single block through zeroed allocation, growth, shrinking and release at several
// alignments, and another asks for alignments that must be refused. The last runs the same cycle
// on many threads and compares the process-wide ledger with totals worked out by hand.
bool aligned(const void* ptr, std::size_t align) {
  return reinterpret_cast<std::uintptr_t>(ptr) % align == 0;
}

class AllocatorAlignmentTest : public testing::TestWithParam<std::size_t> {};

TEST_P(AllocatorAlignmentTest, KeepsAlignmentAndContentsThroughReallocation) {
  const std::size_t align = GetParam();
  auto* zeroed = static_cast<unsigned char*>(vemt_alloc_zeroed(100, align));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(aligned(zeroed, align));
  EXPECT_EQ(std::vector<unsigned char>(zeroed, zeroed + 100), std::vector<unsigned char>(100));
  // Each byte gets its own index as a value, so lost or shifted contents show up after the
  // reallocations.
  for (int i = 0; i < 100; ++i) zeroed[i] = static_cast<unsigned char>(i);

  auto* grown = static_cast<unsigned char*>(vemt_realloc(zeroed, 100, align, 10000));
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(aligned(grown, align));
  auto* shrunk = static_cast<unsigned char*>(vemt_realloc(grown, 10000, align, 50));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_TRUE(aligned(shrunk, align));
  // Only the first 50 bytes outlive the shrink, and they must have survived both reallocations.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(shrunk[i], i);
  // The size passed is the block's current one, 50, not the 100 it was first allocated with.
  vemt_release(shrunk, 50, align);
}

INSTANTIATE_TEST_SUITE_P(Alignments, AllocatorAlignmentTest, testing::Values(1, 8, 16, 64, 4096));

TEST(AllocatorTest, RefusesAnAlignmentThatIsNoPowerOfTwo) {
  EXPECT_EQ(vemt_alloc(16, 3), nullptr);
  EXPECT_EQ(vemt_alloc_zeroed(16, 0), nullptr);
}

TEST(AllocatorTest, LedgerCountsEveryRequestFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 1000;
  // The reset comes before any thread starts, because the ledger also holds what earlier tests
  // requested.
  vemt_host::reset_allocator_ledger();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        void* block = vemt_alloc(24, 8);
        block = vemt_realloc(block, 24, 8, 40);
        block = vemt_realloc(block, 40, 8, 32);
        vemt_release(block, 32, 8);
      }
    });
  }
  // All threads must be joined before the ledger is read, or requests still under way would be
  // missing from it.
  for (std::thread& thread : threads) thread.join();

  constexpr std::int64_t n = kThreads * kRounds;
  // A round allocates 24 bytes, grows by 16 to 40, shrinks by 8 to 32 and releases 32. With n =
  // 8000 that makes 192000 bytes allocated and 256000 released, and a single lost update breaks
  // the equality.
  EXPECT_EQ(vemt_host::allocator_ledger(), (vemt_host::AllocatorLedger{
                                               .allocations = n,
                                               .allocated_bytes = 24 * n,
                                               .reallocations = 2 * n,
                                               .grown_bytes = 16 * n,
                                               .shrunk_bytes = 8 * n,
                                               .releases = n,
                                               .released_bytes = 32 * n,
                                           }));
}

}  // namespace
