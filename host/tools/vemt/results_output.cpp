#include "results_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "arguments.hpp"

namespace vemt_cli {
namespace {

std::string quoted(std::string_view path) {
  return "'" + std::string(path) + "'";
}

InputError system_error(const std::string& what) {
  return InputError(what + ": " + std::strerror(errno));
}

}  // namespace

ResultsOutput ResultsOutput::create(std::string_view path, bool replace) {
  const std::string name(path);
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
  const int fd = ::open(name.c_str(), flags, 0644);
  if (fd < 0 && errno == EEXIST) {
    throw InputError(quoted(path) +
                     " exists: give --resume to continue the batch it holds, or remove it");
  }
  if (fd < 0) throw system_error("cannot create " + quoted(path));
  return ResultsOutput(fd, quoted(path));
}

ResultsOutput ResultsOutput::append_to(std::string_view path, std::size_t keep_bytes) {
  const std::string name(path);
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw system_error("cannot open " + quoted(path));
  ResultsOutput output(fd, quoted(path));
  if (::ftruncate(fd, static_cast<off_t>(keep_bytes)) != 0) {
    throw system_error("cannot drop the cut-short last line of " + quoted(path));
  }
  return output;
}

ResultsOutput::ResultsOutput(ResultsOutput&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)) {
  other.fd_ = -1;
}

ResultsOutput::~ResultsOutput() {
  if (fd_ > 2) ::close(fd_);
}

void ResultsOutput::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw system_error("cannot write to " + name_);
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace vemt_cli
