// Accounted access to the shared allocator.
//
// Each function runs the accounting sequence on the three exported memory counters and then
// makes the request to the host's allocator. All module code allocates through these, the
// global operator new and delete included. They are inline, so that the accounting stands at
// the request itself: one atomic addition for a release; two additions and an atomic maximum
// for an allocation or a growing reallocation (one addition for one that does not grow), each a
// separate relaxed operation.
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

// The usage before the change: what the peak is raised to.
inline std::int64_t add_to_current(std::int64_t delta) noexcept {
  return std::atomic_ref(__curr_memory_usage).fetch_add(delta, std::memory_order_relaxed);
}

inline void add_to_total(std::int64_t growth) noexcept {
  std::atomic_ref(__total_memory_usage).fetch_add(growth, std::memory_order_relaxed);
}

// Counts an allocation of `size` bytes; the peak records the usage before it.
inline void account_allocation(std::int64_t size) noexcept {
  const std::int64_t previous = add_to_current(size);
  add_to_total(size > 0 ? size : 0);  // a size past the signed range is negative here
  __vemt_atomic_max(&__max_memory_usage, previous);
}

// Counts a reallocation that changes the block by `delta` bytes. Only growth adds to the total;
// a reallocation that does not grow leaves it alone rather than adding zero, which would take
// the counters' shared cache line for nothing.
inline void account_resize(std::int64_t delta) noexcept {
  const std::int64_t previous = add_to_current(delta);
  if (delta > 0) add_to_total(delta);
  __vemt_atomic_max(&__max_memory_usage, previous);
}

}  // namespace internal

// Null on failure. A request of zero bytes reaches no allocator and counts nowhere.
inline void* allocate(std::size_t size, std::size_t align) noexcept {
  if (size == 0) return nullptr;
  internal::account_allocation(static_cast<std::int64_t>(size));
  return vemt_alloc(size, align);
}

inline void* allocate_zeroed(std::size_t size, std::size_t align) noexcept {
  if (size == 0) return nullptr;
  internal::account_allocation(static_cast<std::int64_t>(size));
  return vemt_alloc_zeroed(size, align);
}

// Null on failure, in which case the old block stays valid (its size change stays counted).
inline void* reallocate(void* ptr, std::size_t old_size, std::size_t align,
                        std::size_t new_size) noexcept {
  internal::account_resize(static_cast<std::int64_t>(new_size) -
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
