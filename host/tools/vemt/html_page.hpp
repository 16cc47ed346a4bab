// Self-contained HTML pages with charts: the chart library and the data inline, nothing fetched
// when the page is opened (its content security policy forbids every request).
//
// Texts on a page come from results files, which hold what modules wrote (errors, build notes),
// so every text goes through html_text and the data through script_data.
#pragma once

#include <string>
#include <string_view>

namespace vemt_cli {

// `text` for an HTML or XML (SVG) element or attribute: the five special characters as
// references, bytes that are not valid UTF-8 and control characters other than tab and line
// feed as U+FFFD (XML refuses both).
std::string html_text(std::string_view text);

// The JSON text `json` made safe inside a <script> element: '<', '>' and '&' as \u escapes
// (they can only occur inside JSON strings), so no "</script>" or "<!--" can end or change
// the element.
std::string script_data(std::string_view json);

// A JSON number in its shortest round-trip form; NaN and infinities, which JSON lacks, as null.
std::string json_number(double value);
// A number for people: whole numbers and those from 10^5 up in full (rounded), others to 6
// significant digits.
std::string number_text(double value);
std::string json_string(std::string_view text);

// A chart drawn by the page script: `spec` is a JSON object with "type" ("bar", "scatter",
// "bubble" or "line"), "title", "x" and "y" (axis titles), optional "log_x", "x_range" and
// "y_range" ([min, max]), optional "labels"
// and "datasets" ([{"label": ..., "data": [...]}]). The returned HTML holds its canvas.
class ChartSet {
 public:
  std::string add(std::string spec);
  // The charts as one JSON array.
  const std::string& json() const noexcept { return charts_; }
  bool empty() const noexcept { return count_ == 0; }

 private:
  std::string charts_ = "[]";
  std::size_t count_ = 0;
};

// The whole page: `body` is HTML already escaped; the charts are drawn when it loads. Throws
// InputError when the chart library cannot be read.
std::string html_page(std::string_view title, std::string_view body, const ChartSet& charts);

// Writes `page` to `path` (replacing it) or, for an empty path, to standard output.
void write_page(std::string_view path, std::string_view page);

}  // namespace vemt_cli
