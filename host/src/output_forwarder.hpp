// Passing a child's output on to a descriptor of the host without ever waiting on its reader
// while a call runs.
//
// Bytes are escaped first: control characters other than line feed and tab become \xHH (and a
// backslash becomes \\), so nothing the module writes can drive a terminal. What the reader
// cannot take at once is kept up to a bound and written when it can; what would pass the bound
// is dropped and counted. A write that fails (a reader that went away) is reported once, on
// this process's standard error unless that is the descriptor that failed, and nothing more
// is written to that descriptor; a reader that lags or went away never changes the outcome.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemt_host::internal {

// How long the output of an ended call may still take to reach a slow reader.
inline constexpr int kOutputGraceMs = 1000;

class OutputForwarder {
 public:
  explicit OutputForwarder(int fd) noexcept : fd_(fd) {}

  // Escapes `bytes`, keeps them and writes what the reader takes now.
  void pass(std::string_view bytes);
  // Writes what is kept, waiting for the reader at most `grace_ms` in all; then drops what it
  // does not take at once, with a note of how much was dropped when it has room for one.
  void finish(int grace_ms);
  // Whether a write to the descriptor failed, so that some of the output never reached it.
  bool failed() const noexcept { return broken_; }

 private:
  bool write_some(int wait_ms);
  void note_dropped();
  int fd_;
  std::string kept_;
  std::size_t dropped_ = 0;
  bool broken_ = false;
};

// `bytes` with control characters escaped as the forwarder writes them.
std::string escaped_output(std::string_view bytes);

}  // namespace vemt_host::internal
