/*
 * Turns a profile into two text tables and one JSON object. The tables measure shares against the
 * profile's total frame fuel, keep the order in which the rows arrive and cut the list at kTopRows
 * unless all rows are wanted. The JSON is never cut; it embeds the outcome's own object and adds
 * functions, lines and stacks. Functions are referred to by their index in profile.functions
 * throughout, and names are looked up only when written.
 */
#include "profile_report.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "outcome_report.hpp"
#include "vemt_json/writer.hpp"

namespace vemt_cli {
namespace {

// A total of zero gives 0.0% instead of a division by zero. The fixed width keeps the columns
// straight: 250 of 1000 gives " 25.0%".
std::string share(std::int64_t fuel, std::int64_t total) {
  char text[16];
  std::snprintf(text, sizeof text, "%5.1f%%",
                total > 0 ? 100.0 * static_cast<double>(fuel) / static_cast<double>(total) : 0.0);
  return text;
}

// Text wider than the column is returned whole, so a large number shifts its row but is never cut.
std::string right_aligned(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string fuel_column(std::int64_t fuel) {
  return right_aligned(std::to_string(fuel), 12);
}

// Code that the compiler only ever inlined has fuel but no calls of its own.
std::string calls_column(std::uint64_t calls) {
  return calls == 0 ? "inlined" : std::to_string(calls);
}

// Empty when nothing is hidden, so the tables can append it without a test of their own.
std::string more_rows(std::size_t hidden, const char* what) {
  if (hidden == 0) return "";
  return "(" + std::to_string(hidden) + " more " + what + "; --all shows every one)\n";
}

}  // namespace

std::string function_table(const vemt_host::Profile& profile, bool all) {
  const std::vector<vemt_host::FunctionFuel> functions = vemt_host::function_fuel(profile);
  const std::int64_t total = profile.frame_fuel();
  std::string out = "   exclusive  share    inclusive  share      calls  function\n";
  // With 25 functions and no --all, 20 rows are shown and more_rows gets 5. The minimum also keeps
  // that subtraction from going below zero for short lists.
  const std::size_t shown = all ? functions.size() : std::min(functions.size(), kTopRows);
  for (std::size_t i = 0; i < shown; ++i) {
    const vemt_host::FunctionFuel& function = functions[i];
    out += fuel_column(function.exclusive) + ' ' + share(function.exclusive, total) + ' ' +
           fuel_column(function.inclusive) + ' ' + share(function.inclusive, total) + ' ' +
           right_aligned(calls_column(function.calls), 10) + "  " +
           vemt_host::demangle(profile.functions[function.function]) + '\n';
  }
  return out + more_rows(functions.size() - shown, "functions");
}

std::string line_table(const vemt_host::Profile& profile, bool all) {
  const std::int64_t total = profile.frame_fuel();
  std::string out = "        fuel  share  line\n";
  const std::size_t shown = all ? profile.lines.size() : std::min(profile.lines.size(), kTopRows);
  for (std::size_t i = 0; i < shown; ++i) {
    const vemt_host::ProfileLine& line = profile.lines[i];
    // Line number 0 marks fuel that belongs to no source line, so no file name is printed for it.
    const std::string place =
        line.line == 0 ? "(no source line)" : line.file + ':' + std::to_string(line.line);
    out += fuel_column(line.fuel) + ' ' + share(line.fuel, total) + "  " + place + '\n';
  }
  return out + more_rows(profile.lines.size() - shown, "lines");
}

std::string profile_json(const vemt_host::Profile& profile, const vemt_host::CallOutcome& outcome) {
  // Demangled once per function and in the same order, so that an index into profile.functions
  // fits here too; the stacks below repeat the same names many times.
  std::vector<std::string> names;
  for (const std::string& name : profile.functions) names.push_back(vemt_host::demangle(name));
  std::string out = "{\"outcome\":" + outcome_json(outcome);
  out += ",\"fuel\":" + std::to_string(profile.frame_fuel()) + ",\"functions\":[";
  bool first = true;
  for (const vemt_host::FunctionFuel& function : vemt_host::function_fuel(profile)) {
    out += first ? "{\"name\":" : ",{\"name\":";
    first = false;
    vemt_json::append_json_string(out, names[function.function]);
    out += ",\"mangled\":";
    vemt_json::append_json_string(out, profile.functions[function.function]);
    out += ",\"exclusive\":" + std::to_string(function.exclusive) +
           ",\"inclusive\":" + std::to_string(function.inclusive) +
           ",\"calls\":" + std::to_string(function.calls) + "}";
  }
  out += "],\"lines\":[";
  first = true;
  for (const vemt_host::ProfileLine& line : profile.lines) {
    out += first ? "{\"file\":" : ",{\"file\":";
    first = false;
    vemt_json::append_json_string(out, line.file);
    out +=
        ",\"line\":" + std::to_string(line.line) + ",\"fuel\":" + std::to_string(line.fuel) + "}";
  }
  out += "],\"stacks\":[";
  first = true;
  // Starts at 1, so frame 0 is never listed as a stack of its own.
  for (std::uint32_t frame = 1; frame < profile.frames.size(); ++frame) {
    // Only frames that spent fuel themselves become stacks. A frame without any can still appear
    // as a caller inside another frame's path.
    if (profile.frames[frame].fuel == 0) continue;
    const std::vector<std::uint32_t> path = vemt_host::stack_of(profile, frame);
    out += first ? "{\"frames\":[" : ",{\"frames\":[";
    first = false;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i > 0) out += ',';
      vemt_json::append_json_string(out, names[path[i]]);
    }
    out += "],\"fuel\":" + std::to_string(profile.frames[frame].fuel) + "}";
  }
  out += "]}";
  return out;
}

}  // namespace vemt_cli
