// The bounded reads of the ELF reader: every offset and size taken from the file is checked
// against the bytes that hold it, the file or a part already read, before it is used.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "vemt/error.hpp"

namespace vemt_host::internal {

// The `T` at `offset` of bytes already read; the caller has checked that they hold it.
template <class T>
T load(const std::string& bytes, std::size_t offset = 0) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Whether `bytes` hold all of the `size` bytes at `offset`.
inline bool holds(const std::string& bytes, std::uint64_t offset, std::size_t size) {
  return offset <= bytes.size() && bytes.size() - offset >= size;
}

// The end of [offset, offset + size), or absent when that overflows.
std::optional<std::uint64_t> range_end(std::uint64_t offset, std::uint64_t size);

// `what`, which ends at `end` (absent: past any file size), does not fit in `file_size` bytes.
vemt::Error truncated(std::string_view what, std::optional<std::uint64_t> end,
                      std::uint64_t file_size);

vemt::Status check_range(std::uint64_t offset, std::uint64_t size, std::string_view what,
                         std::uint64_t file_size);

// The NUL-terminated string at `offset` of a string table.
vemt::Result<std::string> string_at(const std::string& table, std::uint64_t offset);

vemt::Error not_shared_object(std::string_view why);

}  // namespace vemt_host::internal
