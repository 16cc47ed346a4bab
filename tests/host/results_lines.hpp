// Results files taken apart into lines and put back together, for tests that edit them.
#pragma once

#include <string>
#include <vector>

namespace vemt_test {

// The lines of `text`, each with its line feed (a last line without one stays without), so
// that joined they are `text` again.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == text.npos ? text.npos : end + 1 - start));
    start = end == text.npos ? text.size() : end + 1;
  }
  return lines;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

}  // namespace vemt_test
