/*
 * Builds the report's HTML from results that have already been read. Work goes down from page to
 * file to track, and each level returns its piece of HTML as a string. A single ChartSet is handed
 * through all levels: a chart function describes its chart as JSON, adds it to the set and returns
 * what add() gives for the page body. The page is put together last, when the set holds the charts
 * of every file. Instances may lack fuel, a value or a time, so each table and chart picks the
 * ones it can use, and long lists are cut or aggregated.
 */
#include "report_page.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "vemt_statistics/describe.hpp"

namespace vemt_cli {
namespace {

constexpr std::size_t kHistogramBins = 40;
constexpr std::size_t kGridCells = 40;        // per axis, for fuel against best value
constexpr std::size_t kIndexRuns = 400;       // runs of instances, for wall time per instance
constexpr std::size_t kListedFailures = 100;  // instances listed one by one
constexpr std::size_t kErrorGroups = 20;      // distinct error texts with their counts
// Counted in bytes, not characters. Setting values are cut at this length as well, since they go
// through text_cell too.
constexpr std::size_t kShownErrorBytes = 400;

using Runs = std::vector<const InstanceRun*>;

std::string cell(const std::string& text) {
  return "<td>" + html_text(text) + "</td>";
}
std::string number_cell(const std::string& text) {
  return "<td class=\"number\">" + html_text(text) + "</td>";
}
// Cuts first and escapes afterwards, so the cut cannot fall inside an HTML entity. A text of 1000
// bytes shows its first 400 and then " … (1000 bytes)".
std::string text_cell(std::string_view text) {
  std::string shown(text.substr(0, kShownErrorBytes));
  if (text.size() > kShownErrorBytes) shown += " … (" + std::to_string(text.size()) + " bytes)";
  return "<td class=\"text\">" + html_text(shown) + "</td>";
}

// An empty whole gives 0.0% instead of a division by zero; 3 of 8 gives "37.5%".
std::string percent(std::size_t part, std::size_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%",
                whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

std::string settings_table(const ResultsView& file) {
  std::string html = "<table><tr><th>setting</th><th>value</th></tr>\n";
  html += "<tr>" + cell("instances in the file") + number_cell(std::to_string(file.runs.size())) +
          "</tr>\n";
  html += "<tr>" + cell("tracks in the file") + number_cell(std::to_string(file.tracks.size())) +
          "</tr>\n";
  for (const auto& [name, values] : file.settings) {
    std::string shown;
    for (const std::string& value : values) shown += (shown.empty() ? "" : "\n") + value;
    // More than one value means that the file's lines do not agree on this setting. The count goes
    // in front, where it survives when text_cell cuts a long list.
    if (values.size() > 1) shown = std::to_string(values.size()) + " different:\n" + shown;
    html += "<tr>" + cell(name) + text_cell(shown) + "</tr>\n";
  }
  return html + "</table>\n";
}

std::string outcome_table(const Runs& runs) {
  // The map sorts the rows by outcome name, so their order does not depend on the order of the
  // instances.
  std::map<std::string, std::size_t> counts;
  for (const InstanceRun* run : runs) ++counts[run->outcome];
  std::string html = "<table><tr><th>outcome</th><th>instances</th><th>share</th></tr>\n";
  for (const auto& [outcome, count] : counts) {
    html += "<tr>" + cell(outcome) + number_cell(std::to_string(count)) +
            number_cell(percent(count, runs.size())) + "</tr>\n";
  }
  return html + "</table>\n";
}

std::string summary_row(std::string_view name, const std::vector<double>& values) {
  const vemt_statistics::Summary s = vemt_statistics::summarize(values);
  std::string html = "<tr>" + cell(std::string(name)) + number_cell(std::to_string(s.count));
  for (double v : {s.min, s.q1, s.median, s.q3, s.max, s.mean}) {
    // Without samples the cells stay empty but are still written, so the row keeps its columns and
    // shows no made-up zeros.
    html += number_cell(s.count == 0 ? "" : number_text(v));
  }
  return html + "</tr>\n";
}

// Each row has its own instance count, because the three lists can differ in length.
std::string summary_table(const std::vector<double>& fuel, const std::vector<double>& value,
                          const std::vector<double>& wall) {
  return "<table><tr><th></th><th>instances</th><th>min</th><th>q1</th><th>median</th>"
         "<th>q3</th><th>max</th><th>mean</th></tr>\n" +
         summary_row("fuel used", fuel) + summary_row("best value", value) +
         summary_row("wall time (ms)", wall) + "</table>\n";
}

std::string point(double x, double y) {
  return "{\"x\":" + json_number(x) + ",\"y\":" + json_number(y) + "}";
}

// Fuel against best value: one point per instance, or for many instances one bubble per
// occupied cell of a grid, its area proportional to the instances in it.
std::string fuel_value_chart(ChartSet& charts, const Runs& runs) {
  std::vector<std::pair<double, double>> points;
  for (const InstanceRun* run : runs) {
    if (run->fuel_used && run->best_value) {
      points.emplace_back(static_cast<double>(*run->fuel_used),
                          static_cast<double>(*run->best_value));
    }
  }
  if (points.empty()) return "<p class=\"note\">No instance has both fuel used and a value.</p>\n";
  // Starts with the opening bracket, so a size above 1 means that an element is already there and
  // a comma is due. The closing bracket is in the text passed to charts.add.
  std::string data = "[";
  std::string type = "scatter";
  std::string title = "fuel used against best value, one point per instance";
  if (points.size() <= kPointsDrawnSingly) {
    for (const auto& [x, y] : points) data += (data.size() > 1 ? "," : "") + point(x, y);
  } else {
    type = "bubble";
    title = "fuel used against best value, " + std::to_string(points.size()) +
            " instances in cells (area: instances)";
    // The points are known not to be empty here, so both iterators can be dereferenced.
    const auto [x_low, x_high] = std::minmax_element(
        points.begin(), points.end(), [](auto& a, auto& b) { return a.first < b.first; });
    const auto [y_low, y_high] = std::minmax_element(
        points.begin(), points.end(), [](auto& a, auto& b) { return a.second < b.second; });
    const double x0 = x_low->first, y0 = y_low->second;
    // The lower bound keeps the cell width above zero when all instances have the same fuel or
    // value; the division below then gives 0 and they share the first cell.
    const double dx = std::max((x_high->first - x0) / kGridCells, 1e-9);
    const double dy = std::max((y_high->second - y0) / kGridCells, 1e-9);
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> cells;
    for (const auto& [x, y] : points) {
      // The largest value lands exactly on the upper edge and is pulled back into the last cell.
      // With fuel from 0 to 4000 a cell is 100 wide: 250 goes to cell 2, and 4000 would give 40
      // and goes to 39.
      ++cells[{std::min<std::size_t>(static_cast<std::size_t>((x - x0) / dx), kGridCells - 1),
               std::min<std::size_t>(static_cast<std::size_t>((y - y0) / dy), kGridCells - 1)}];
    }
    std::size_t most = 0;
    for (const auto& [key, count] : cells) most = std::max(most, count);
    for (const auto& [key, count] : cells) {
      // The square root makes the radius grow more slowly than the count, and the 2 keeps the
      // smallest bubbles visible. With 100 instances in the fullest cell, a cell of 25 gets 2 + 10
      // * 0.5 = 7 and the fullest gets 12.
      const double radius = 2 + 10 * std::sqrt(static_cast<double>(count) / most);
      data += (data.size() > 1 ? "," : "") + std::string("{\"x\":") +
              json_number(x0 + (key.first + 0.5) * dx) +
              ",\"y\":" + json_number(y0 + (key.second + 0.5) * dy) +
              ",\"r\":" + json_number(radius) + ",\"instances\":" + std::to_string(count) + "}";
    }
  }
  return charts.add("{\"type\":\"" + type + "\",\"title\":" + json_string(title) +
                    ",\"x\":\"fuel used\",\"y\":\"best value\",\"datasets\":[{\"label\":"
                    "\"instances\",\"data\":" +
                    data + "]}]}");
}

// Wall time by instance index: one point each, or for many instances the median and the
// maximum of each run of consecutive instances.
std::string wall_time_chart(ChartSet& charts, const Runs& runs) {
  std::vector<std::pair<double, double>> points;
  for (const InstanceRun* run : runs) {
    if (run->wall_time_ms) points.emplace_back(static_cast<double>(run->index), *run->wall_time_ms);
  }
  if (points.empty()) {
    return "<p class=\"note\">The file records no wall times (written with --no-timing).</p>\n";
  }
  // Both branches leave this object open; the axis titles and the closing brace are added once, in
  // the return statement.
  std::string chart_json;
  if (points.size() <= kPointsDrawnSingly) {
    std::string data;
    for (const auto& [x, y] : points) data += (data.empty() ? "" : ",") + point(x, y);
    chart_json =
        "{\"type\":\"scatter\",\"title\":\"wall time per instance\",\"datasets\":["
        "{\"label\":\"instances\",\"data\":[" +
        data + "]}]";
  } else {
    // Rounding up keeps the number of runs within kIndexRuns. 2500 points give 2899 / 400 = 7 per
    // run and 358 runs; rounding down would give 6 per run and 417 runs.
    const std::size_t per_run = (points.size() + kIndexRuns - 1) / kIndexRuns;
    std::string medians, maxima;
    for (std::size_t start = 0; start < points.size(); start += per_run) {
      std::vector<double> times;
      // The last run may be shorter than the others, hence the bound on the number of points.
      for (std::size_t k = start; k < std::min(points.size(), start + per_run); ++k) {
        times.push_back(points[k].second);
      }
      const vemt_statistics::Summary s = vemt_statistics::summarize(times);
      const std::string comma = medians.empty() ? "" : ",";
      // Each run is drawn at the index of its first instance. Runs follow the order of the file's
      // instances, which is not sorted here.
      medians += comma + point(points[start].first, s.median);
      maxima += comma + point(points[start].first, s.max);
    }
    chart_json = "{\"type\":\"line\",\"title\":" +
                 json_string("wall time per instance, median and maximum of each " +
                             std::to_string(per_run) + " instances") +
                 ",\"datasets\":[{\"label\":\"median\",\"data\":[" + medians +
                 "]},{\"label\":\"maximum\",\"data\":[" + maxima + "]}]";
  }
  return charts.add(chart_json + ",\"x\":\"instance index\",\"y\":\"wall time (ms)\"}");
}

std::string failures(const Runs& runs) {
  Runs failed;
  for (const InstanceRun* run : runs) {
    if (run->outcome != "ok") failed.push_back(run);
  }
  if (failed.empty()) return "<p class=\"note\">Every instance ended ok.</p>\n";
  std::map<std::string, std::size_t> by_error;
  // Outcome and error form one key, so the same error text under two outcomes is counted
  // separately.
  for (const InstanceRun* run : failed) ++by_error[run->outcome + ": " + run->error];
  std::vector<std::pair<std::string, std::size_t>> groups(by_error.begin(), by_error.end());
  // The map can be ordered only by its key, so its entries are copied to sort them by count. The
  // stable sort leaves equal counts in alphabetical order, and the same input gives the same page.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string html =
      "<h4>Errors, most frequent first</h4>\n"
      "<table><tr><th>instances</th><th>outcome: error</th></tr>\n";
  for (std::size_t k = 0; k < std::min(groups.size(), kErrorGroups); ++k) {
    html += "<tr>" + number_cell(std::to_string(groups[k].second)) + text_cell(groups[k].first) +
            "</tr>\n";
  }
  html += "</table>\n";
  if (groups.size() > kErrorGroups) {
    html += "<p class=\"note\">" + std::to_string(groups.size() - kErrorGroups) +
            " more distinct errors not shown.</p>\n";
  }
  html +=
      "<h4>Instances that did not end ok</h4>\n"
      "<table><tr><th>index</th><th>seed</th><th>outcome</th><th>error</th></tr>\n";
  // Lists the first failures in file order. With 130 of them, 100 are listed and the note below
  // reports 30 more.
  for (std::size_t k = 0; k < std::min(failed.size(), kListedFailures); ++k) {
    html += "<tr>" + number_cell(std::to_string(failed[k]->index)) + cell(failed[k]->seed) +
            cell(failed[k]->outcome) + text_cell(failed[k]->error) + "</tr>\n";
  }
  html += "</table>\n";
  if (failed.size() > kListedFailures) {
    html += "<p class=\"note\">" + std::to_string(failed.size() - kListedFailures) +
            " more not listed.</p>\n";
  }
  return html;
}

std::string track_section(ChartSet& charts, const std::string& track, const Runs& runs) {
  // Filled independently: an instance without a value still counts in the fuel and time figures.
  // Only the fuel against value chart needs both from one instance.
  std::vector<double> fuel, value, wall;
  for (const InstanceRun* run : runs) {
    if (run->fuel_used) fuel.push_back(static_cast<double>(*run->fuel_used));
    if (run->best_value) value.push_back(static_cast<double>(*run->best_value));
    if (run->wall_time_ms) wall.push_back(*run->wall_time_ms);
  }
  std::string html = "<h3>Track " + html_text(track) + "</h3>\n" + outcome_table(runs) +
                     summary_table(fuel, value, wall) + "<div class=\"charts\">\n";
  html += histogram_chart(charts, fuel, "distribution of fuel used", "fuel used");
  html += histogram_chart(charts, value, "distribution of best value", "best value");
  html += fuel_value_chart(charts, runs);
  html += wall_time_chart(charts, runs);
  return html + "</div>\n" + failures(runs);
}

std::string file_section(ChartSet& charts, const ResultsView& file) {
  std::string html = "<h2>" + html_text(file.path) + "</h2>\n" + settings_table(file);
  for (const std::string& track : file.tracks) {
    Runs runs;
    for (const InstanceRun& run : file.runs) {
      // The pointers refer to the caller's view, which is not changed while the section is built,
      // so they stay valid and no run is copied.
      if (run.track == track) runs.push_back(&run);
    }
    html += track_section(charts, track, runs);
  }
  return html;
}

}  // namespace

std::string histogram_chart(ChartSet& charts, std::span<const double> values,
                            std::string_view title, std::string_view axis) {
  // Returns before the binning, which therefore always gets at least one value, and adds no chart
  // to the set.
  if (values.empty()) {
    return "<p class=\"note\">No instance has a " + html_text(axis) + ".</p>\n";
  }
  const vemt_statistics::Histogram h = vemt_statistics::histogram(values, kHistogramBins);
  std::string labels, counts;
  for (std::size_t k = 0; k < h.counts.size(); ++k) {
    const std::string comma = k == 0 ? "" : ",";
    // A bar is labelled with the lower edge of its bin: from 100 with a width of 5, bin 3 is
    // labelled 115.
    labels += comma + json_string(number_text(h.low + static_cast<double>(k) * h.width));
    counts += comma + std::to_string(h.counts[k]);
  }
  return charts.add("{\"type\":\"bar\",\"title\":" + json_string(title) +
                    ",\"x\":" + json_string(std::string(axis) + " (bin from)") +
                    ",\"y\":\"instances\",\"labels\":[" + labels +
                    "],\"datasets\":[{\"label\":\"instances\",\"data\":[" + counts + "]}]}");
}

std::string report_page(std::span<const ResultsView> files) {
  ChartSet charts;
  std::string body = "<h1>Results</h1>\n";
  for (const ResultsView& file : files) body += file_section(charts, file);
  // Has to follow the loop, because the sections add their charts to the set while they are built.
  return html_page("vemt report", body, charts);
}

}  // namespace vemt_cli
