// The shared allocator that the host runtime gives every loaded module.
//
// The runtime library defines the C functions `vemt_alloc`, `vemt_alloc_zeroed`,
// `vemt_realloc`, `vemt_release` and `vemt_alloc_failure` (declared in vemt/abi.hpp) on top of
// the C library's aligned allocation, and keeps a ledger of every request it receives, so that
// tests can hold a module's memory counters against what the allocator actually saw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vemt_host {

// Totals of the requests the shared allocator received, failed ones included.
// A module's counters follow from it: current = allocated + grown - shrunk - released,
// total = allocated + grown.
struct AllocatorLedger {
  std::int64_t allocations = 0;      // calls of allocate and allocate zeroed
  std::int64_t allocated_bytes = 0;  // bytes those calls asked for
  std::int64_t reallocations = 0;    // calls of reallocate
  std::int64_t grown_bytes = 0;      // new - old, summed over reallocations that grew
  std::int64_t shrunk_bytes = 0;     // old - new, summed over reallocations that shrank
  std::int64_t releases = 0;         // calls of release
  std::int64_t released_bytes = 0;   // bytes those calls gave back

  bool operator==(const AllocatorLedger&) const = default;
};

// A snapshot of the ledger since the process started (or since the last reset).
AllocatorLedger allocator_ledger() noexcept;
void reset_allocator_ledger() noexcept;

// From this call on, refuses (answers null to) every allocation or growth that would take the
// bytes held through the shared allocator past `limit`; absent lifts the limit. Bytes count from
// this call: releases of older blocks make room. Meant for a call's child, set just before the
// call, so that what it counts is what the module holds.
void set_allocation_limit(std::optional<std::uint64_t> limit) noexcept;

// What `vemt_alloc_failure` does: by default a line on standard error, then abort. The
// handler receives the failed request's size and alignment and must not return.
using AllocationFailureHandler = void (*)(std::size_t size, std::size_t align);
void set_allocation_failure_handler(AllocationFailureHandler handler) noexcept;

}  // namespace vemt_host
