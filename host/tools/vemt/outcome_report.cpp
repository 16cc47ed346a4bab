/*
 * Renders one finished call outcome, either as a single-line JSON object or as a short report for
 * people. Both forms start from the ending and branch on whether the meters are known, since fuel,
 * signature and memory mean nothing without them. The JSON is built by appending to one string:
 * the first member is written by hand, and the helpers put a comma before each later one. Text
 * from the outcome is escaped as a JSON string in one form and passed through printable_text in
 * the other.
 */
#include "outcome_report.hpp"

#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "vemt_host/printable_text.hpp"
#include "vemt_json/writer.hpp"

namespace vemt_cli {
namespace {

using vemt_host::CallOutcome;
using vemt_host::ScoredSolution;

// Puts the comma in front, so it can be used only after an object's first member. The key is
// copied without escaping and must therefore be plain text.
void append_key(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

// `auto` keeps the caller's type, so std::to_string picks the matching overload and signed and
// unsigned 64-bit values both print correctly.
void append_number(std::string& out, std::string_view key, auto number) {
  append_key(out, key);
  out += std::to_string(number);
}

void append_string(std::string& out, std::string_view key, std::string_view text) {
  append_key(out, key);
  vemt_json::append_json_string(out, text);
}

void append_items(std::string& out, const std::vector<std::uint64_t>& items) {
  out += "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(items[i]);
  }
  out += "]";
}

void append_solution(std::string& out, const ScoredSolution& scored) {
  // The items are written even when the list is empty, so the optional members after them can
  // begin with a comma.
  out += "{\"items\":";
  append_items(out, scored.solution.items);
  if (scored.value) append_number(out, "value", *scored.value);
  if (scored.evaluation_error) append_string(out, "error", *scored.evaluation_error);
  out += "}";
}

// Milliseconds with microsecond digits: "12.345".
std::string milliseconds(std::int64_t nanoseconds) {
  char text[32];
  // Integer arithmetic cuts off what is below a microsecond instead of rounding. 12,345,678 ns
  // gives 12 and 12,345 % 1000 = 345, so "12.345"; the %03 keeps the zeros of 1,005,000 ns, which
  // gives "1.005".
  std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, nanoseconds / 1'000'000,
                nanoseconds / 1'000 % 1'000);
  return text;
}

// The module's counters surprise in two ways: a hyperparameter text makes `current` negative
// (the module releases the text the host allocated, which it never counted), and `peak` lags
// one allocation behind (it is raised to what was held before each allocation).
constexpr const char* kMemoryCountersExplained =
    "  current is what the module holds at its end, by its own count: it releases the host's\n"
    "  hyperparameter text (never counted as its allocation), so a text of N bytes lowers it by "
    "N;\n"
    "  peak is the most it held when an allocation began, not counting that allocation.\n";

}  // namespace

std::string outcome_json(const CallOutcome& outcome) {
  std::string out = "{\"outcome\":";
  vemt_json::append_json_string(out, vemt_host::ending_name(outcome.ending));
  append_number(out, "budget", outcome.budget);
  if (outcome.meters_known) {
    append_number(out, "fuel_used", outcome.fuel_used());
    append_number(out, "fuel_remaining", outcome.fuel_remaining);
    append_number(out, "signature", outcome.runtime_signature);
    append_key(out, "memory");
    out += "{\"current\":" + std::to_string(outcome.memory.current) +
           ",\"total\":" + std::to_string(outcome.memory.total) +
           ",\"peak\":" + std::to_string(outcome.memory.peak) + "}";
  } else {
    // The same four members as in the other branch, as null, so a reader finds these keys whatever
    // the ending was.
    out += R"(,"fuel_used":null,"fuel_remaining":null,"signature":null,"memory":null)";
  }
  if (!outcome.ok()) append_string(out, "error", outcome.reason());
  // These members appear only when the outcome has them. A reader must take a missing key as "does
  // not apply", unlike the meters and best_value, which turn null.
  if (outcome.signal) append_string(out, "signal", vemt_host::signal_name(*outcome.signal));
  if (outcome.exit_status) append_number(out, "exit_status", *outcome.exit_status);
  if (outcome.syscall) append_string(out, "syscall", *outcome.syscall);
  if (outcome.refused_bytes) append_number(out, "refused_bytes", *outcome.refused_bytes);
  append_key(out, "solutions");
  out += "[";
  for (std::size_t i = 0; i < outcome.solutions.size(); ++i) {
    if (i > 0) out += ",";
    append_solution(out, outcome.solutions[i]);
  }
  out += "]";
  append_key(out, "best_value");
  const std::optional<std::uint32_t> best = outcome.best_value();
  out += best ? std::to_string(*best) : "null";
  append_key(out, "wall_time_ms");
  // Appended as a bare JSON number, not a string; the digits from milliseconds() are valid as they
  // are.
  out += milliseconds(outcome.wall_time_ns);
  out += "}";
  return out;
}

std::string outcome_text(const CallOutcome& outcome) {
  std::string out = "outcome: " + std::string(vemt_host::ending_name(outcome.ending));
  // The reason follows on the same line and only for endings other than ok, so a good call prints
  // just "outcome: " and the ending's name.
  if (!outcome.ok()) out += ": " + vemt_host::printable_text(outcome.reason());
  out += "\n";
  if (outcome.meters_known) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "fuel: used %" PRId64 " of %" PRId64 ", remaining %" PRId64
                  "\n"
                  "signature: %" PRIu64
                  "\n"
                  "memory: current %" PRId64 " B, total %" PRId64 " B, peak %" PRId64 " B\n",
                  outcome.fuel_used(), outcome.budget, outcome.fuel_remaining,
                  outcome.runtime_signature, outcome.memory.current, outcome.memory.total,
                  outcome.memory.peak);
    out += line;
    out += kMemoryCountersExplained;
  } else {
    out += "fuel, signature, memory: unknown, the call ended without its meters\n";
  }
  out += "solutions: " + std::to_string(outcome.solutions.size());
  if (const std::optional<std::uint32_t> best = outcome.best_value()) {
    out += ", best value " + std::to_string(*best);
  }
  out += "\n";
  for (const ScoredSolution& scored : outcome.solutions) {
    out += "  " + std::to_string(scored.solution.items.size()) + " items: ";
    // A solution without a value counts as rejected. If it has no error text either, the line ends
    // after "rejected: ".
    out += scored.value
               ? "value " + std::to_string(*scored.value)
               : "rejected: " + vemt_host::printable_text(scored.evaluation_error.value_or(""));
    out += "\n";
  }
  out += "wall time: " + milliseconds(outcome.wall_time_ns) + " ms\n";
  return out;
}

}  // namespace vemt_cli
