#include "vemt_metering/accounting.hpp"

#include <atomic>
#include <cstdint>

#include "vemt/abi.hpp"

extern "C" {
extern std::int64_t __curr_memory_usage;
extern std::int64_t __total_memory_usage;
extern std::int64_t __max_memory_usage;
}

namespace vemt_metering {
namespace {

std::atomic_ref<std::int64_t> current() { return std::atomic_ref(__curr_memory_usage); }
std::atomic_ref<std::int64_t> total() { return std::atomic_ref(__total_memory_usage); }

void raise_peak(std::int64_t previous) {
  std::atomic_ref peak(__max_memory_usage);
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (previous > seen &&
         !peak.compare_exchange_weak(seen, previous, std::memory_order_relaxed)) {
  }
}

void account_growth(std::int64_t delta) {
  const std::int64_t previous = current().fetch_add(delta, std::memory_order_relaxed);
  total().fetch_add(delta > 0 ? delta : 0, std::memory_order_relaxed);
  raise_peak(previous);
}

}  // namespace

void* allocate(std::size_t size, std::size_t align) noexcept {
  if (size == 0) return nullptr;
  account_growth(static_cast<std::int64_t>(size));
  return vemt_alloc(size, align);
}

void* allocate_zeroed(std::size_t size, std::size_t align) noexcept {
  if (size == 0) return nullptr;
  account_growth(static_cast<std::int64_t>(size));
  return vemt_alloc_zeroed(size, align);
}

void* reallocate(void* ptr, std::size_t old_size, std::size_t align,
                 std::size_t new_size) noexcept {
  account_growth(static_cast<std::int64_t>(new_size) - static_cast<std::int64_t>(old_size));
  return vemt_realloc(ptr, old_size, align, new_size);
}

void release(void* ptr, std::size_t size, std::size_t align) noexcept {
  if (size == 0) return;
  current().fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  vemt_release(ptr, size, align);
}

}  // namespace vemt_metering
