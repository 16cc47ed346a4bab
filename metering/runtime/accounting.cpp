// The accounting sequences in front of each request to the shared allocator. Each step is a
// separate relaxed atomic operation on an exported counter; the peak records the usage before
// the request.
#include "vemt_metering/accounting.hpp"

#include <atomic>
#include <cstdint>

#include "vemt/abi.hpp"
#include "vemt_metering/runtime.hpp"

// The atomic maximum: a compare-and-store loop whose number of rounds depends on what other
// threads do. Metered, it would make fuel and signature depend on the interleaving, so it is
// one of the low-level atomic routines that the pass leaves alone (by its name prefix). It uses
// compiler builtins only and is never inlined into metered code.
extern "C" __attribute__((noinline, visibility("hidden"))) void __vemt_atomic_max(
    std::int64_t* target, std::int64_t value) noexcept {
  std::int64_t seen = __atomic_load_n(target, __ATOMIC_RELAXED);
  while (value > seen && !__atomic_compare_exchange_n(target, &seen, value, /*weak=*/true,
                                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

namespace vemt_metering {
namespace {

// Counts a change of `delta` bytes in what the module holds (negative for a shrinking
// reallocation); only growth adds to the total.
void account_change(std::int64_t delta) {
  const std::int64_t previous =
      std::atomic_ref(__curr_memory_usage).fetch_add(delta, std::memory_order_relaxed);
  std::atomic_ref(__total_memory_usage).fetch_add(delta > 0 ? delta : 0, std::memory_order_relaxed);
  __vemt_atomic_max(&__max_memory_usage, previous);
}

}  // namespace

void* allocate(std::size_t size, std::size_t align) noexcept {
  if (size == 0) return nullptr;
  account_change(static_cast<std::int64_t>(size));
  return vemt_alloc(size, align);
}

void* allocate_zeroed(std::size_t size, std::size_t align) noexcept {
  if (size == 0) return nullptr;
  account_change(static_cast<std::int64_t>(size));
  return vemt_alloc_zeroed(size, align);
}

void* reallocate(void* ptr, std::size_t old_size, std::size_t align,
                 std::size_t new_size) noexcept {
  account_change(static_cast<std::int64_t>(new_size) - static_cast<std::int64_t>(old_size));
  return vemt_realloc(ptr, old_size, align, new_size);
}

void release(void* ptr, std::size_t size, std::size_t align) noexcept {
  if (size == 0) return;
  std::atomic_ref(__curr_memory_usage)
      .fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  vemt_release(ptr, size, align);
}

}  // namespace vemt_metering
