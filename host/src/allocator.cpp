// The shared allocator: the C library's aligned allocation, with a ledger of every request.
//
// Modules import these functions by name, so they must be visible in the process's global
// symbol scope; the runtime is a shared library for that reason. The ledger is a set of
// relaxed atomic counters: any thread of the host or of a module may allocate at any time,
// and the totals are read only after the calls that matter have finished.
#include "vemt_host/allocator.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vemt/abi.hpp"

namespace vemt_host {
namespace {

struct AtomicLedger {
  std::atomic<std::int64_t> allocations{0};
  std::atomic<std::int64_t> allocated_bytes{0};
  std::atomic<std::int64_t> reallocations{0};
  std::atomic<std::int64_t> grown_bytes{0};
  std::atomic<std::int64_t> shrunk_bytes{0};
  std::atomic<std::int64_t> releases{0};
  std::atomic<std::int64_t> released_bytes{0};
};

AtomicLedger g_ledger;

void add(std::atomic<std::int64_t>& counter, std::size_t amount) noexcept {
  counter.fetch_add(static_cast<std::int64_t>(amount), std::memory_order_relaxed);
}

// Alignments that malloc and realloc already honour for every size.
constexpr std::size_t kFundamentalAlignment = alignof(std::max_align_t);

bool valid_alignment(std::size_t align) noexcept {
  return align != 0 && (align & (align - 1)) == 0;
}

// Never asks the C library for zero bytes: a zero-sized request still gets a unique block,
// so that null keeps meaning "failed".
void* aligned_block(std::size_t size, std::size_t align) noexcept {
  if (!valid_alignment(align)) return nullptr;
  const std::size_t bytes = std::max<std::size_t>(size, 1);
  if (align <= kFundamentalAlignment) return std::malloc(bytes);
  void* block = nullptr;
  if (posix_memalign(&block, std::max(align, sizeof(void*)), bytes) != 0) return nullptr;
  return block;
}

}  // namespace

AllocatorLedger allocator_ledger() noexcept {
  constexpr auto load = [](const std::atomic<std::int64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  };
  return AllocatorLedger{
      .allocations = load(g_ledger.allocations),
      .allocated_bytes = load(g_ledger.allocated_bytes),
      .reallocations = load(g_ledger.reallocations),
      .grown_bytes = load(g_ledger.grown_bytes),
      .shrunk_bytes = load(g_ledger.shrunk_bytes),
      .releases = load(g_ledger.releases),
      .released_bytes = load(g_ledger.released_bytes),
  };
}

void reset_allocator_ledger() noexcept {
  for (std::atomic<std::int64_t>* counter :
       {&g_ledger.allocations, &g_ledger.allocated_bytes, &g_ledger.reallocations,
        &g_ledger.grown_bytes, &g_ledger.shrunk_bytes, &g_ledger.releases,
        &g_ledger.released_bytes}) {
    counter->store(0, std::memory_order_relaxed);
  }
}

}  // namespace vemt_host

using vemt_host::add;
using vemt_host::g_ledger;

extern "C" {

void* vemt_alloc(size_t size, size_t align) {
  add(g_ledger.allocations, 1);
  add(g_ledger.allocated_bytes, size);
  return vemt_host::aligned_block(size, align);
}

void* vemt_alloc_zeroed(size_t size, size_t align) {
  add(g_ledger.allocations, 1);
  add(g_ledger.allocated_bytes, size);
  if (align <= vemt_host::kFundamentalAlignment && vemt_host::valid_alignment(align)) {
    return std::calloc(std::max<size_t>(size, 1), 1);
  }
  void* block = vemt_host::aligned_block(size, align);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void* vemt_realloc(void* ptr, size_t old_size, size_t align, size_t new_size) {
  add(g_ledger.reallocations, 1);
  if (new_size >= old_size) {
    add(g_ledger.grown_bytes, new_size - old_size);
  } else {
    add(g_ledger.shrunk_bytes, old_size - new_size);
  }
  if (!vemt_host::valid_alignment(align)) return nullptr;
  if (align <= vemt_host::kFundamentalAlignment) {
    return std::realloc(ptr, std::max<size_t>(new_size, 1));
  }
  // realloc would drop an alignment above the fundamental one: move the block by hand.
  void* moved = vemt_host::aligned_block(new_size, align);
  if (moved == nullptr) return nullptr;
  if (ptr != nullptr) {
    std::memcpy(moved, ptr, std::min(old_size, new_size));
    std::free(ptr);
  }
  return moved;
}

void vemt_release(void* ptr, size_t size, size_t /*align*/) {
  add(g_ledger.releases, 1);
  add(g_ledger.released_bytes, size);
  std::free(ptr);
}

void vemt_alloc_failure(size_t size, size_t align) {
  std::fprintf(stderr, "vemt: memory allocation of %zu bytes (alignment %zu) failed\n", size,
               align);
  std::abort();
}

}  // extern "C"
