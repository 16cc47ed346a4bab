// Whole reads and writes on a file descriptor, retried through interruptions and short
// transfers. Async-signal-safe: the call's child uses them from its signal handlers.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace vemt_host {

// Writes all of `bytes`; false when the descriptor refused them (errno says why, 0 when it
// took nothing), after which an unknown part may have been written.
inline bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads exactly `size` bytes; false at the end of the input (or on an error) before they all
// arrived.
inline bool read_exact(int fd, void* data, std::size_t size) noexcept {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace vemt_host
