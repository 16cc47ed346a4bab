#include "pipes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vemt_host::internal {
namespace {

// What one look reads from a pipe at most: a writer that never pauses would otherwise keep the
// host reading past every deadline.
constexpr std::size_t kMaxDrainedBytes = 1u << 20;

}  // namespace

std::optional<Pipe> make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

bool set_nonblocking(const UniqueFd& fd) {
  const int flags = fcntl(fd.get(), F_GETFL);
  return flags >= 0 && fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool is_readable(const UniqueFd& fd) {
  pollfd entry{fd.get(), POLLIN, 0};
  return fd.is_open() && poll(&entry, 1, 0) == 1;
}

bool drain(UniqueFd& fd, const std::function<void(std::string_view)>& take) {
  char buffer[1 << 16];
  for (std::size_t drained = 0; fd.is_open() && drained < kMaxDrainedBytes;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    if (got <= 0) {
      fd.reset();
      return false;
    }
    take(std::string_view(buffer, static_cast<std::size_t>(got)));
    drained += static_cast<std::size_t>(got);
  }
  return fd.is_open();
}

}  // namespace vemt_host::internal
