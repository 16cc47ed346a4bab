// Accounted access to the shared allocator.
//
// Each function runs the accounting sequence on the three exported memory counters and then
// makes the request to the host's allocator. All module code allocates through these, the
// global operator new and delete included. They are inline, so that the accounting stands at
// the request itself: one atomic addition for a release; two additions and an atomic maximum
// for an allocation or reallocation, each a separate relaxed operation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vemt/abi.hpp"
#include "vemt_metering/runtime.hpp"

// Raises `*target` to `value` if that is greater (signed): the peak update.
extern "C" __attribute__((visibility("hidden"))) void __vemt_atomic_max(
    std::int64_t* target, std::int64_t value) noexcept;

namespace vemt_metering {

namespace internal {

// Counts a change of `delta` bytes in what the module holds (negative for a shrinking
// reallocation); only growth adds to the total; the peak records the usage before the change.
inline void account_change(std::int64_t delta) noexcept {
  const std::int64_t previous =
      std::atomic_ref(__curr_memory_usage).fetch_add(delta, std::memory_order_relaxed);
  std::atomic_ref(__total_memory_usage).fetch_add(delta > 0 ? delta : 0, std::memory_order_relaxed);
  __vemt_atomic_max(&__max_memory_usage, previous);
}

}  // namespace internal

// Null on failure. A request of zero bytes reaches no allocator and counts nowhere.
inline void* allocate(std::size_t size, std::size_t align) noexcept {
  if (size == 0) return nullptr;
  internal::account_change(static_cast<std::int64_t>(size));
  return vemt_alloc(size, align);
}

inline void* allocate_zeroed(std::size_t size, std::size_t align) noexcept {
  if (size == 0) return nullptr;
  internal::account_change(static_cast<std::int64_t>(size));
  return vemt_alloc_zeroed(size, align);
}

// Null on failure, in which case the old block stays valid (its size change stays counted).
inline void* reallocate(void* ptr, std::size_t old_size, std::size_t align,
                        std::size_t new_size) noexcept {
  internal::account_change(static_cast<std::int64_t>(new_size) -
                           static_cast<std::int64_t>(old_size));
  return vemt_realloc(ptr, old_size, align, new_size);
}

inline void release(void* ptr, std::size_t size, std::size_t align) noexcept {
  if (size == 0) return;
  std::atomic_ref(__curr_memory_usage)
      .fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  vemt_release(ptr, size, align);
}

}  // namespace vemt_metering
