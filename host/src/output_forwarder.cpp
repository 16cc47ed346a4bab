// The forwarder of a child's output.
#include "output_forwarder.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vemt_host::internal {
namespace {

// What is kept for a reader that does not keep up.
constexpr std::size_t kKeptBytes = 1u << 20;

}  // namespace

std::string escaped_output(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  constexpr char kHex[] = "0123456789abcdef";
  for (const char c : bytes) {
    // Plain char may be signed: without the cast a byte such as 0xc3 would be negative, test as
    // below 0x20 and index kHex out of range. As it is, bytes from 0x80 up are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      text += "\\\\";
    } else if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xf];
    } else {
      text += c;
    }
  }
  return text;
}

void OutputForwarder::pass(std::string_view bytes) {
  if (broken_ || bytes.empty()) return;
  const std::string text = escaped_output(bytes);
  // With 6 bytes of room, a 10-byte text adds its first 6 bytes to kept_ and 4 to dropped_. Both
  // count escaped bytes, so one 0x1b takes four.
  const std::size_t room = kKeptBytes - std::min(kKeptBytes, kept_.size());
  kept_.append(text, 0, std::min(room, text.size()));
  dropped_ += text.size() - std::min(room, text.size());
  while (!kept_.empty() && write_some(0)) {
  }
}

// Writes at most what a pipe takes without blocking once it polls writable.
bool OutputForwarder::write_some(int wait_ms) {
  pollfd entry{fd_, POLLOUT, 0};
  // A timeout or an interrupted poll leaves kept_ and broken_ alone, so a later pass or finish can
  // try the same bytes again.
  if (poll(&entry, 1, wait_ms) != 1) return false;
  if ((entry.revents & POLLOUT) == 0) {
    broken_ = entry.revents & (POLLERR | POLLHUP | POLLNVAL);
  } else {
    const ssize_t written =
        ::write(fd_, kept_.data(), std::min<std::size_t>(kept_.size(), PIPE_BUF));
    if (written > 0) {
      kept_.erase(0, static_cast<std::size_t>(written));
      return true;
    }
    // True here means "try again", not "written": kept_ is unchanged and the caller's loop polls
    // once more.
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    broken_ = true;
  }
  if (broken_) {
    const std::string note = "vemt: the module's output cannot be passed on to descriptor " +
                             std::to_string(fd_) + ": " + std::strerror(errno) + "\n";
    // When fd_ is standard error itself, the note would go to the descriptor that just failed.
    if (fd_ != STDERR_FILENO) (void)!::write(STDERR_FILENO, note.data(), note.size());
    kept_.clear();
  }
  return false;
}

void OutputForwarder::finish(int grace_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  while (!kept_.empty() && !broken_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Past the grace, what the reader takes at once is still written.
    if (!write_some(static_cast<int>(std::max<std::int64_t>(left.count(), 0)))) break;
  }
  dropped_ += kept_.size();
  kept_.clear();
  note_dropped();
}

void OutputForwarder::note_dropped() {
  if (dropped_ == 0 || broken_) return;
  const std::string note = "\n[vemt: " + std::to_string(dropped_) +
                           " bytes of the module's output dropped: the reader did not keep up]\n";
  dropped_ = 0;
  // A reader that has not made room takes no note either: the write would wait on it.
  pollfd entry{fd_, POLLOUT, 0};
  if (poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0) {
    (void)!::write(fd_, note.data(), note.size());
  }
}

}  // namespace vemt_host::internal
