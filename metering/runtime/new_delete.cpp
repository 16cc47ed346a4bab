// The module's own global operator new and delete, so that every allocation of module code,
// standard containers and strings included, goes through the accounting to the shared
// allocator. The module's version script keeps these local: the host's operators are not
// replaced, and the module never reaches the C++ runtime's.
//
// The shared allocator needs the size and alignment again on release, and unsized delete does
// not pass the size, so every block starts with a header that holds it:
//
//   base                        base + header = the pointer handed out
//   | ........ | size (8 bytes) | size bytes ...
//
// header = max(alignment, 16) keeps the handed-out pointer aligned. The shared allocator, and
// so the memory counters, see size + header bytes at that alignment.
//
// The common forms and their helpers are always inlined: the inliner would keep them out of
// line in large callers (the JSON reader's), where each allocation then pays a call, a flush
// and a commit of its own; inlined, the accounting stands at the allocation site.
#include <cstddef>
#include <cstring>
#include <new>

#include "vemt/abi.hpp"
#include "vemt_metering/accounting.hpp"

namespace {

constexpr std::size_t kMinimumHeader = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
static_assert(kMinimumHeader >= sizeof(std::size_t));

[[gnu::always_inline]] inline std::size_t header_for(std::size_t align) noexcept {
  return align > kMinimumHeader ? align : kMinimumHeader;
}

// Null when the request cannot be expressed or the allocator refuses it.
[[gnu::always_inline]] inline void* allocate_block(std::size_t size, std::size_t align) noexcept {
  const std::size_t header = header_for(align);
  if (size > static_cast<std::size_t>(PTRDIFF_MAX) - header) return nullptr;
  auto* base = static_cast<unsigned char*>(vemt_metering::allocate(size + header, header));
  if (base == nullptr) return nullptr;
  unsigned char* user = base + header;
  std::memcpy(user - sizeof(std::size_t), &size, sizeof(std::size_t));
  return user;
}

// The failure handler hears of the request the allocator refused: the block with its header,
// at the header's alignment (the largest size for one that cannot be expressed).
[[gnu::always_inline]] inline void* allocate_or_fail(std::size_t size, std::size_t align) {
  void* user = allocate_block(size, align);
  if (user == nullptr) {
    const std::size_t header = header_for(align);
    const std::size_t block = size > SIZE_MAX - header ? SIZE_MAX : size + header;
    vemt_alloc_failure(block, header);
  }
  return user;
}

[[gnu::always_inline]] inline void release_block(void* ptr, std::size_t align) noexcept {
  if (ptr == nullptr) return;
  auto* user = static_cast<unsigned char*>(ptr);
  std::size_t size;
  std::memcpy(&size, user - sizeof(std::size_t), sizeof(std::size_t));
  const std::size_t header = header_for(align);
  vemt_metering::release(user - header, size + header, header);
}

constexpr std::size_t kDefault = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

std::size_t value(std::align_val_t align) noexcept {
  return static_cast<std::size_t>(align);
}

}  // namespace

// The tag object of the nothrow forms, defined here like the operators, so that module code
// imports nothing from the C++ runtime for them.
namespace std {
const nothrow_t nothrow{};
}  // namespace std

[[gnu::always_inline]] void* operator new(std::size_t size) {
  return allocate_or_fail(size, kDefault);
}
void* operator new[](std::size_t size) {
  return allocate_or_fail(size, kDefault);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_or_fail(size, value(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_or_fail(size, value(align));
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_block(size, kDefault);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_block(size, kDefault);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_block(size, value(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_block(size, value(align));
}

// The header knows the size, so the sized forms need not trust theirs.
[[gnu::always_inline]] void operator delete(void* ptr) noexcept {
  release_block(ptr, kDefault);
}
void operator delete[](void* ptr) noexcept {
  release_block(ptr, kDefault);
}
[[gnu::always_inline]] void operator delete(void* ptr, std::size_t) noexcept {
  release_block(ptr, kDefault);
}
void operator delete[](void* ptr, std::size_t) noexcept {
  release_block(ptr, kDefault);
}
void operator delete(void* ptr, const std::nothrow_t&) noexcept {
  release_block(ptr, kDefault);
}
void operator delete[](void* ptr, const std::nothrow_t&) noexcept {
  release_block(ptr, kDefault);
}
void operator delete(void* ptr, std::align_val_t align) noexcept {
  release_block(ptr, value(align));
}
void operator delete[](void* ptr, std::align_val_t align) noexcept {
  release_block(ptr, value(align));
}
void operator delete(void* ptr, std::size_t, std::align_val_t align) noexcept {
  release_block(ptr, value(align));
}
void operator delete[](void* ptr, std::size_t, std::align_val_t align) noexcept {
  release_block(ptr, value(align));
}
void operator delete(void* ptr, std::align_val_t align, const std::nothrow_t&) noexcept {
  release_block(ptr, value(align));
}
void operator delete[](void* ptr, std::align_val_t align, const std::nothrow_t&) noexcept {
  release_block(ptr, value(align));
}
