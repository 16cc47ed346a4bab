// The shared allocator: the C library's aligned allocation, with a ledger of every request.
//
// Modules import these functions by name, so they must be visible in the process's global
// symbol scope; the runtime is a shared library for that reason. The ledger is a set of
// relaxed atomic counters: any thread of the host or of a module may allocate at any time,
// and the totals are read only after the calls that matter have finished. The counters are
// spread over shards on cache lines of their own, one shard per thread (shared round-robin
// beyond the shard count), so that threads allocating at once do not contend for one line.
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

struct alignas(64) AtomicLedger {
  std::atomic<std::int64_t> allocations{0};
  std::atomic<std::int64_t> allocated_bytes{0};
  std::atomic<std::int64_t> reallocations{0};
  std::atomic<std::int64_t> grown_bytes{0};
  std::atomic<std::int64_t> shrunk_bytes{0};
  std::atomic<std::int64_t> releases{0};
  std::atomic<std::int64_t> released_bytes{0};
};

constexpr std::size_t kShardCount = 64;
AtomicLedger g_shards[kShardCount];

// The calling thread's shard, picked once per thread.
AtomicLedger& ledger_shard() noexcept {
  static std::atomic<std::size_t> next_shard{0};
  thread_local AtomicLedger& shard =
      g_shards[next_shard.fetch_add(1, std::memory_order_relaxed) % kShardCount];
  return shard;
}

void add(std::atomic<std::int64_t>& counter, std::size_t amount) noexcept {
  counter.fetch_add(static_cast<std::int64_t>(amount), std::memory_order_relaxed);
}

std::int64_t sum(std::atomic<std::int64_t> AtomicLedger::*counter) noexcept {
  std::int64_t total = 0;
  for (const AtomicLedger& shard : g_shards)
    total += (shard.*counter).load(std::memory_order_relaxed);
  return total;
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

// The limit of set_allocation_limit (negative: none) and the bytes held since it was set.
std::atomic<std::int64_t> g_limit{-1};
std::atomic<std::int64_t> g_held{0};

// Takes `bytes` (negative: gives back) from what the limit allows; false when the request
// would pass it, which then counts nothing.
bool hold(std::int64_t bytes) noexcept {
  const std::int64_t limit = g_limit.load(std::memory_order_relaxed);
  if (limit < 0) return true;
  const std::int64_t held = g_held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (bytes > 0 && held > limit) {
    g_held.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

[[noreturn]] void report_failure_and_abort(std::size_t size, std::size_t align) {
  std::fprintf(stderr, "vemt: memory allocation of %zu bytes (alignment %zu) failed\n", size,
               align);
  std::abort();
}

std::atomic<AllocationFailureHandler> g_failure_handler{report_failure_and_abort};

}  // namespace

void set_allocation_limit(std::optional<std::uint64_t> limit) noexcept {
  g_held.store(0, std::memory_order_relaxed);
  g_limit.store(limit ? static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, INT64_MAX)) : -1,
                std::memory_order_relaxed);
}

void set_allocation_failure_handler(AllocationFailureHandler handler) noexcept {
  g_failure_handler.store(handler, std::memory_order_relaxed);
}

AllocatorLedger allocator_ledger() noexcept {
  return AllocatorLedger{
      .allocations = sum(&AtomicLedger::allocations),
      .allocated_bytes = sum(&AtomicLedger::allocated_bytes),
      .reallocations = sum(&AtomicLedger::reallocations),
      .grown_bytes = sum(&AtomicLedger::grown_bytes),
      .shrunk_bytes = sum(&AtomicLedger::shrunk_bytes),
      .releases = sum(&AtomicLedger::releases),
      .released_bytes = sum(&AtomicLedger::released_bytes),
  };
}

void reset_allocator_ledger() noexcept {
  for (AtomicLedger& shard : g_shards) {
    for (std::atomic<std::int64_t>* counter :
         {&shard.allocations, &shard.allocated_bytes, &shard.reallocations, &shard.grown_bytes,
          &shard.shrunk_bytes, &shard.releases, &shard.released_bytes}) {
      counter->store(0, std::memory_order_relaxed);
    }
  }
}

}  // namespace vemt_host

using vemt_host::add;
using vemt_host::hold;
using vemt_host::ledger_shard;

extern "C" {

void* vemt_alloc(size_t size, size_t align) {
  vemt_host::AtomicLedger& ledger = ledger_shard();
  add(ledger.allocations, 1);
  add(ledger.allocated_bytes, size);
  if (!hold(static_cast<std::int64_t>(size))) return nullptr;
  void* block = vemt_host::aligned_block(size, align);
  if (block == nullptr) hold(-static_cast<std::int64_t>(size));
  return block;
}

void* vemt_alloc_zeroed(size_t size, size_t align) {
  vemt_host::AtomicLedger& ledger = ledger_shard();
  add(ledger.allocations, 1);
  add(ledger.allocated_bytes, size);
  if (!hold(static_cast<std::int64_t>(size))) return nullptr;
  if (align <= vemt_host::kFundamentalAlignment && vemt_host::valid_alignment(align)) {
    return std::calloc(std::max<size_t>(size, 1), 1);
  }
  void* block = vemt_host::aligned_block(size, align);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void* vemt_realloc(void* ptr, size_t old_size, size_t align, size_t new_size) {
  vemt_host::AtomicLedger& ledger = ledger_shard();
  add(ledger.reallocations, 1);
  if (new_size >= old_size) {
    add(ledger.grown_bytes, new_size - old_size);
  } else {
    add(ledger.shrunk_bytes, old_size - new_size);
  }
  if (!vemt_host::valid_alignment(align)) return nullptr;
  if (!hold(static_cast<std::int64_t>(new_size) - static_cast<std::int64_t>(old_size))) {
    return nullptr;
  }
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
  vemt_host::AtomicLedger& ledger = ledger_shard();
  add(ledger.releases, 1);
  add(ledger.released_bytes, size);
  hold(-static_cast<std::int64_t>(size));
  std::free(ptr);
}

void vemt_alloc_failure(size_t size, size_t align) {
  vemt_host::g_failure_handler.load(std::memory_order_relaxed)(size, align);
  // A handler that returns anyway must not let the module go on without its memory.
  std::abort();
}

}  // extern "C"
