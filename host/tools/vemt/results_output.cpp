/*
 * Sends result text to a file descriptor, directly or by way of a temporary file. ResultsOutput
 * writes to standard output or an opened file at once, so earlier text stays if a later write
 * fails. ReplacementFile gathers its text first and needs commit as the last call; without it the
 * destructor discards the text.
 */
#include "results_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "arguments.hpp"
#include "vemt_host/descriptor_io.hpp"

namespace vemt_cli {
namespace {

std::string quoted_name(std::string_view path) {
  return "'" + std::string(path) + "'";
}

InputError system_error(const std::string& what) {
  return InputError(what + ": " + std::strerror(errno));
}

void write_whole(int fd, std::string_view text, const std::string& name) {
  if (!vemt_host::write_all(fd, text)) throw system_error("cannot write to " + name);
}

}  // namespace

ResultsOutput ResultsOutput::create(std::string_view path, bool replace) {
  const std::string name(path);
  // O_EXCL joins the existence check to the creation, so a file that appears in between yields
  // EEXIST and is not overwritten.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
  const int fd = ::open(name.c_str(), flags, 0644);
  if (fd < 0 && errno == EEXIST) {
    throw InputError(quoted_name(path) +
                     " exists: give --resume to continue the batch it holds, or remove it");
  }
  if (fd < 0) throw system_error("cannot create " + quoted_name(path));
  return ResultsOutput(fd, quoted_name(path));
}

ResultsOutput ResultsOutput::append_to(std::string_view path, std::size_t keep_bytes) {
  const std::string name(path);
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw system_error("cannot open " + quoted_name(path));
  // The object owns fd from here, so the throw below still closes it.
  ResultsOutput output(fd, quoted_name(path));
  if (::ftruncate(fd, static_cast<off_t>(keep_bytes)) != 0) {
    throw system_error("cannot drop the cut-short last line of " + quoted_name(path));
  }
  return output;
}

ResultsOutput::ResultsOutput(ResultsOutput&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)) {
  // The destructor closes only numbers above 2, so -1 leaves the descriptor to the new owner.
  other.fd_ = -1;
}

ResultsOutput::~ResultsOutput() {
  if (fd_ > 2) ::close(fd_);
}

void ResultsOutput::write(std::string_view text) {
  write_whole(fd_, text, name_);
}

ReplacementFile::ReplacementFile(std::string_view target) : target_(target) {
  const std::filesystem::path folder = std::filesystem::path(target_).parent_path();
  const std::string name = std::filesystem::path(target_).filename().string();
  // Staying in the target's folder keeps the rename within one file system. "out/r.jsonl" gives
  // "out/.r.jsonl.XXXXXX", whose X's mkostemp fills in place.
  std::string pattern = (folder / ("." + name + ".XXXXXX")).string();
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throw system_error("cannot create a temporary file beside " + quoted_name(target_));
  temporary_ = pattern;
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void ReplacementFile::write(std::string_view text) {
  write_whole(fd_, text, quoted_name(temporary_));
}

void ReplacementFile::commit() {
  // The file's mode as a new file would get it, not mkstemp's owner-only one.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A umask of 022 gives 0644, one of 077 gives 0600. The fsync precedes the rename so that the
  // content is flushed before it takes the target's name.
  if (::fchmod(fd_, 0644 & ~mask) != 0 || ::fsync(fd_) != 0) {
    throw system_error("cannot write " + quoted_name(temporary_));
  }
  // fd_ becomes -1 even when close fails, so the destructor does not close the number again.
  if (::close(std::exchange(fd_, -1)) != 0)
    throw system_error("cannot write " + quoted_name(temporary_));
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    throw system_error("cannot replace " + quoted_name(target_));
  }
  temporary_.clear();
}

}  // namespace vemt_cli
