// Fuzz inputs as a file, for code under test that reads files by their path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace vemt_fuzz {

// Writes the input to one in-memory file, made on the first call and rewritten on each, and
// returns the path it is read back through. Aborts when it cannot: no input can be tried then.
inline const std::string& as_file(const std::uint8_t* data, std::size_t size) {
  static const int file = memfd_create("vemt_fuzz_input", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(file);
  if (file < 0 || ftruncate(file, 0) != 0 ||
      pwrite(file, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  return path;
}

}  // namespace vemt_fuzz
