// What a batch tells its user while it runs and when it ends: the progress line (on a terminal
// only) and the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vemt_cli {

// What the summary keeps of one instance's outcome.
struct SummaryEntry {
  std::string outcome;  // the ending's name
  std::int64_t fuel_used = 0;
  std::optional<std::uint32_t> best_value;
};

class BatchSummary {
 public:
  void add(SummaryEntry entry);

  std::size_t instances() const noexcept { return fuel_used_.size(); }
  const std::map<std::string, std::size_t>& counts() const noexcept { return counts_; }
  // "ok 3, error 47".
  std::string counts_text() const;
  // Several lines for standard error.
  std::string text(std::chrono::nanoseconds wall_time) const;
  // One JSON object; the wall time only when given.
  std::string json(std::optional<std::chrono::nanoseconds> wall_time) const;

 private:
  std::map<std::string, std::size_t> counts_;
  std::vector<std::int64_t> fuel_used_;
  std::vector<std::uint32_t> best_values_;
};

// The line "done/total, rate, time left, counts" redrawn in place on standard error, at most
// a few times a second. Silent unless standard error is a terminal.
class ProgressLine {
 public:
  // `total` instances are to run in this process, `already_done` of them earlier.
  ProgressLine(std::size_t already_done, std::size_t total);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void update(const BatchSummary& summary, bool force = false);
  // Clears the line, so that what follows starts on a clean one.
  void clear();

 private:
  bool enabled_;
  bool shown_ = false;
  std::size_t already_done_;
  std::size_t total_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace vemt_cli
