/*
 * Builds a self-contained HTML page with charts. ChartSet::add collects each chart's JSON and
 * returns the element to place in the body; html_page then joins body, chart data, chart library
 * and drawing script, and write_page outputs the result. Plain text has to pass through html_text
 * before it enters the body, which is inserted unchanged, while the chart data is escaped by
 * script_data on the way in.
 */
#include "html_page.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "arguments.hpp"
#include "results_output.hpp"
#include "vemt_json/writer.hpp"

namespace vemt_cli {
namespace {

// Where the build found the chart library (Debian's libjs-chart.js).
constexpr std::string_view kChartLibraryPath = VEMT_CHART_LIBRARY;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

constexpr std::string_view kStyle = R"(
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; }
h2 { border-bottom: 1px solid #ccc; margin-top: 2em; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { border: 1px solid #ddd; padding: 2px 8px; text-align: left; vertical-align: top; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
td.text { white-space: pre-wrap; word-break: break-all; max-width: 60em; }
.charts { display: flex; flex-wrap: wrap; gap: 1em; }
.chart { position: relative; width: 600px; height: 320px; }
p.note { color: #555; }
p.lines { white-space: pre-line; }
)";

// Draws every chart of the page's data; the datasets get their colours here.
constexpr std::string_view kScript = R"(
(() => {
  const palette = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b'];
  const charts = JSON.parse(document.getElementById('vemt-charts').textContent);
  for (const chart of charts) {
    const axis = (title, log, range) => ({title: {display: true, text: title},
                                          type: log ? 'logarithmic' : 'linear',
                                          min: range ? range[0] : undefined,
                                          max: range ? range[1] : undefined});
    const scales = {x: axis(chart.x, chart.log_x, chart.x_range),
                    y: axis(chart.y, false, chart.y_range)};
    if (chart.type === 'bar') scales.x = {title: {display: true, text: chart.x}};
    chart.datasets.forEach((dataset, i) => {
      const colour = palette[i % palette.length];
      dataset.borderColor = colour;
      dataset.backgroundColor = chart.type === 'bubble' ? colour + '80' : colour;
      if (chart.type === 'line') Object.assign(dataset, {pointRadius: 0, borderWidth: 2});
      if (chart.type === 'scatter') dataset.pointRadius = 2;
    });
    new Chart(document.getElementById(chart.canvas), {
      type: chart.type,
      data: {labels: chart.labels, datasets: chart.datasets},
      options: {
        animation: false, responsive: true, maintainAspectRatio: false,
        plugins: {title: {display: true, text: chart.title},
                  legend: {display: chart.datasets.length > 1}},
        scales,
      },
    });
  }
})();
)";

std::string chart_library() {
  std::ifstream file{std::string(kChartLibraryPath), std::ios::binary};
  std::ostringstream contents;
  contents << file.rdbuf();
  // A failed open shows in the stream's state, an empty file only in the contents, so both are
  // tested.
  if (!file || contents.str().empty()) {
    throw InputError("cannot read the chart library '" + std::string(kChartLibraryPath) +
                     "' (Debian package libjs-chart.js)");
  }
  std::string library = std::move(contents).str();
  // Inline, the library must not end its own element.
  std::string lowered = library;
  // HTML matches end tags without regard to case, so the search runs on a lowered copy while the
  // original is returned.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered.find("</script") != std::string::npos) {
    throw InputError("the chart library '" + std::string(kChartLibraryPath) +
                     "' holds \"</script\" and cannot be inlined");
  }
  return library;
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence(std::string_view text) {
  // Index 0 is read without a check, so the text must not be empty; html_text calls this only
  // while input remains.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, and 80 to BF only continue a sequence; all of these
  // leave the length at 0.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  // A sequence cut off by the end of the text is refused here, before its missing bytes would be
  // read.
  if (length == 0 || text.size() < length) return 0;
  // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
  if (lead == 0xE0) low = 0xA0;
  // For example ED A0 80 would encode the surrogate U+D800 and is refused.
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const std::size_t length = utf8_sequence(text.substr(i));
    // Control characters other than newline and tab are replaced like invalid bytes. Only one byte
    // is skipped each time, so valid text after a broken sequence survives: E2 82 41 gives two
    // replacement characters and then "A".
    if (length == 0 || (length == 1 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) &&
                        c != '\n' && c != '\t')) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The first byte is enough to choose: a multi-byte sequence starts above the ASCII range and
    // always falls to the default, which copies it whole.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string script_data(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string json_number(double value) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  char text[32];
  // to_chars writes the shortest digits that read back as the same double, regardless of locale.
  // It adds no null byte, so the end pointer bounds the string.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Whole numbers and large values print without an exponent or decimals, the rest with six
// significant digits: 3 gives "3", 250000.7 gives "250001" and 0.123456789 gives "0.123457". From
// 2^53 on, and for infinity and NaN, the %.6g form is used.
std::string number_text(double value) {
  char text[32];
  // Six significant digits would write large fuel counts with an exponent.
  if ((value == std::floor(value) || std::fabs(value) >= 1e5) && std::fabs(value) < 0x1p53) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    std::snprintf(text, sizeof text, "%.6g", value);
  }
  return text;
}

std::string json_string(std::string_view text) {
  std::string out;
  vemt_json::append_json_string(out, text);
  return out;
}

// The chart must be a JSON object with at least one member, since the canvas id goes right after
// its brace and is followed by a comma: {"type":"bar"} becomes {"canvas":"chart-0","type":"bar"}.
std::string ChartSet::add(std::string chart) {
  const std::string canvas = "chart-" + std::to_string(count_++);
  chart.insert(1, "\"canvas\":\"" + canvas + "\",");
  // The insertion goes before the closing bracket, so charts_ is a complete array after each call.
  // count_ has already been incremented, so the comma starts with the second chart.
  charts_.insert(charts_.size() - 1, (count_ > 1 ? "," : "") + chart);
  return "<div class=\"chart\"><canvas id=\"" + canvas + "\"></canvas></div>\n";
}

std::string html_page(std::string_view title, std::string_view body, const ChartSet& charts) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      // Everything is inline: the page may fetch nothing at all.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n<title>";
  page += html_text(title);
  page += "</title>\n<style>";
  page += kStyle;
  page += "</style>\n</head><body>\n";
  page += body;
  // The order matters, as inline scripts run where they stand: the canvases and this data must
  // exist, and the library must have defined Chart, before the drawing script runs.
  page += "<script id=\"vemt-charts\" type=\"application/json\">";
  page += script_data(charts.json());
  page += "</script>\n<script>";
  // An unreadable library throws here, so no partial page is returned.
  page += chart_library();
  page += "</script>\n<script>";
  page += kScript;
  page += "</script>\n</body></html>\n";
  return page;
}

// The finished page is an argument, so no output is opened for a page that could not be built.
void write_page(std::string_view path, std::string_view page) {
  ResultsOutput output = path.empty() ? ResultsOutput() : ResultsOutput::create(path, true);
  output.write(page);
}

}  // namespace vemt_cli
