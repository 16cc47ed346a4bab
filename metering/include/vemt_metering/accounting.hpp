// Accounted access to the shared allocator.
//
// Each function runs the accounting sequence on the three exported memory counters and then
// makes the request to the host's allocator. All module code allocates through these, the
// global operator new and delete included.
#pragma once

#include <cstddef>

namespace vemt_metering {

// Null on failure. A request of zero bytes reaches no allocator and counts nowhere.
void* allocate(std::size_t size, std::size_t align) noexcept;
void* allocate_zeroed(std::size_t size, std::size_t align) noexcept;
// Null on failure, in which case the old block stays valid.
void* reallocate(void* ptr, std::size_t old_size, std::size_t align, std::size_t new_size) noexcept;
void release(void* ptr, std::size_t size, std::size_t align) noexcept;

}  // namespace vemt_metering
