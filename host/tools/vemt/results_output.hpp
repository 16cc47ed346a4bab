// Where result lines go: a file or standard output, written a whole line at a time, so that an
// interrupted batch leaves complete lines only (a kill can cut the line being written at most).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemt_cli {

class ResultsOutput {
 public:
  // Standard output.
  ResultsOutput() = default;
  // A new file; refuses to replace an existing one unless `replace`.
  static ResultsOutput create(std::string_view path, bool replace);
  // An existing file kept up to `keep_bytes` (its complete lines), appended to.
  static ResultsOutput append_to(std::string_view path, std::size_t keep_bytes);

  ResultsOutput(ResultsOutput&& other) noexcept;
  ResultsOutput& operator=(ResultsOutput&&) = delete;
  ResultsOutput(const ResultsOutput&) = delete;
  ~ResultsOutput();

  // Throws InputError when the write fails.
  void write(std::string_view text);
  // "'PATH'" or "standard output".
  const std::string& name() const noexcept { return name_; }

 private:
  ResultsOutput(int fd, std::string name) noexcept : fd_(fd), name_(std::move(name)) {}

  int fd_ = 1;
  std::string name_ = "standard output";
};

// A file written under a temporary name in its target's folder and renamed over the target
// only once complete, so that a failed write (a full disk) leaves the target as it was, also
// when the target is one of the files the content was read from.
class ReplacementFile {
 public:
  // Throws InputError when the temporary file cannot be made.
  explicit ReplacementFile(std::string_view target);
  // Removes the temporary file unless it was committed.
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Throws InputError when the write fails.
  void write(std::string_view text);
  // Flushes the file to disk and renames it over the target; throws InputError on failure.
  void commit();

 private:
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
};

}  // namespace vemt_cli
