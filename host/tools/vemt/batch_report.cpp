/*
 * Gathers the outcomes of a batch and formats them for people and as JSON. BatchSummary is fed one
 * entry per instance and derives its counts, ranges and medians on request. ProgressLine holds no
 * results itself: each update reads the summary and redraws one terminal line, limited by a
 * minimum interval. It has to be cleared before other text goes to standard error.
 */
#include "batch_report.hpp"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace vemt_cli {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// The middle element, the lower of the two middle ones for an even count. `values` not empty.
template <typename T>
T median(std::vector<T> values) {
  // Four values give index 1 and five give index 2. The vector is taken by value because
  // nth_element reorders it.
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

template <typename T>
std::string range_text(const std::vector<T>& values) {
  // Besides giving the text for no values, this return keeps minmax and median from seeing an
  // empty range.
  if (values.empty()) return "none";
  const auto [min, max] = std::ranges::minmax(values);
  return "min " + std::to_string(min) + ", median " + std::to_string(median(values)) + ", max " +
         std::to_string(max);
}

template <typename T>
std::string range_json(const std::vector<T>& values) {
  // Same guard as in range_text, with null as the JSON form of "no values".
  if (values.empty()) return "null";
  const auto [min, max] = std::ranges::minmax(values);
  return "{\"min\":" + std::to_string(min) + ",\"median\":" + std::to_string(median(values)) +
         ",\"max\":" + std::to_string(max) + "}";
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", seconds);
  return text;
}

std::string clock_text(double seconds) {
  // Rounds to the nearest second before splitting: 3661.4 becomes 3661 and prints as 1:01:01.
  const auto whole = static_cast<std::int64_t>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, whole / 3600,
                whole / 60 % 60, whole % 60);
  return text;
}

double to_seconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

void BatchSummary::add(SummaryEntry entry) {
  ++counts_[entry.outcome];
  // Added for every entry, which is why instances() can return this vector's size. best_values_
  // may be shorter, so its range covers just the instances that have a value.
  fuel_used_.push_back(entry.fuel_used);
  if (entry.best_value) best_values_.push_back(*entry.best_value);
}

std::string BatchSummary::counts_text() const {
  std::string text;
  // The map is sorted by name, so the order does not depend on which outcome came first.
  for (const auto& [outcome, count] : counts_) {
    if (!text.empty()) text += ", ";
    text += outcome + " " + std::to_string(count);
  }
  return text;
}

std::string BatchSummary::text(std::chrono::nanoseconds wall_time) const {
  return std::to_string(instances()) + " instances: " + counts_text() + "\n" +
         "fuel used: " + range_text(fuel_used_) + "\n" + "best value: " + range_text(best_values_) +
         "\n" + "wall time: " + seconds_text(to_seconds(wall_time)) + "\n";
}

std::string BatchSummary::json(std::optional<std::chrono::nanoseconds> wall_time) const {
  std::string out = "{\"instances\":" + std::to_string(instances()) + ",\"outcomes\":{";
  bool first = true;
  for (const auto& [outcome, count] : counts_) {
    out += (first ? "\"" : ",\"") + outcome + "\":" + std::to_string(count);
    first = false;
  }
  out +=
      "},\"fuel_used\":" + range_json(fuel_used_) + ",\"best_value\":" + range_json(best_values_);
  if (wall_time) out += ",\"wall_time_ns\":" + std::to_string(wall_time->count());
  out += "}\n";
  return out;
}

ProgressLine::ProgressLine(std::size_t already_done, std::size_t total)
    : enabled_(isatty(STDERR_FILENO) == 1),
      already_done_(already_done),
      total_(total),
      start_(std::chrono::steady_clock::now()) {}

// Runs during stack unwinding too, so an error message does not land behind a half-drawn line.
ProgressLine::~ProgressLine() {
  clear();
}

void ProgressLine::update(const BatchSummary& summary, bool force) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first draw, and the first after clear(), skip the wait because shown_ is false.
  if (!force && shown_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  const std::size_t done = summary.instances();
  // The rate counts this process's work alone. With 20 done earlier, 30 now and 5 seconds elapsed
  // it is 2 per second, so 20 left of 50 take 10 seconds. The std::min calls keep the unsigned
  // subtractions from wrapping.
  const std::size_t done_here = done - std::min(done, already_done_);
  const double elapsed = to_seconds(now - start_);
  const double rate = elapsed > 0 ? static_cast<double>(done_here) / elapsed : 0;
  const std::string left =
      rate > 0 ? clock_text(static_cast<double>(total_ - std::min(done, total_)) / rate) : "?";
  // The carriage return and the erase sequence remove the old line first, so a shorter one leaves
  // no remains.
  std::fprintf(stderr, "\r\033[K%zu/%zu  %.1f/s  %s left  %s", done, total_, rate, left.c_str(),
               summary.counts_text().c_str());
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace vemt_cli
