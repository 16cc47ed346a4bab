// Counts the requests of the test program that includes it, and the blocks it holds, by
// replacing the global operator new and delete: include it in exactly one source of a program.
// ThreadSanitizer's runtime defines the allocation functions itself, so that build counts
// nothing and VEMT_COUNTS_ALLOCATIONS is 0 there.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEMT_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef VEMT_COUNTS_ALLOCATIONS
#define VEMT_COUNTS_ALLOCATIONS 1
#endif

namespace vemt_test {

// Every request of operator new, refused ones included.
inline std::atomic<std::uint64_t> g_allocations{0};
// The blocks handed out and not deleted yet.
inline std::atomic<std::int64_t> g_live_blocks{0};

}  // namespace vemt_test

#if VEMT_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
  ++vemt_test::g_allocations;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  ++vemt_test::g_live_blocks;
  return block;
}
void operator delete(void* block) noexcept {
  if (block != nullptr) --vemt_test::g_live_blocks;
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}
#endif
