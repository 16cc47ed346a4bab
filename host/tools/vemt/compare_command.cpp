// `vemt compare`: two or more solvers on the instances their results files share, as a table,
// as JSON, and as an HTML page with performance profiles.
#include <algorithm>
#include <cstdio>
#include <string>

#include "commands.hpp"
#include "comparison.hpp"
#include "html_page.hpp"
#include "inputs.hpp"
#include "report_commands.hpp"

namespace vemt_cli {
namespace {

constexpr OptionSpec kCompareOptions[] = {
    {"json", "", "print the comparison as one JSON object"},
    {"html", "FILE", "also write an HTML page with performance profiles to FILE"},
    kMaxInputBytesOption,
};

// Points of a performance profile curve on the page.
constexpr std::size_t kProfilePoints = 300;

// Goes word for word into both the JSON and the HTML page, so it has to change together with the
// computation of the test.
constexpr std::string_view kTestDescription =
    "Wilcoxon signed-rank test of the best-value differences against the baseline, two-sided; "
    "zero differences dropped, tied magnitudes given their mean rank; exact distribution for "
    "at most 50 differences without ties, else the normal approximation with tie-corrected "
    "variance and a continuity correction of 0.5; effect size: matched-pairs rank-biserial "
    "correlation (W+ - W-) / (W+ + W-)";

}  // namespace

// The minimum of two files is also what lets the reports below take files.front() as the baseline
// without checking for an empty list.
const CommandSpec kCompareSpec{
    .name = "compare",
    .positional = "A.jsonl B.jsonl...",
    .synopsis = "A.jsonl B.jsonl [C.jsonl ...] [--json] [--html FILE] [--max-input-bytes N]",
    .summary = "Compares solvers on the instances their results files share.",
    .details =
        "Lines are paired by seed and track; only instances that every file ran count, and\n"
        "files that share none are refused. Per track and over all tracks, each solver gets:\n"
        "ok, the instances where its best value is the best of any file (at best), the mean\n"
        "relative gap to that best value, the median fuel used; and against the first file\n"
        "(the baseline): wins/ties/losses on best value, the geometric mean of the fuel ratio,\n"
        "and a Wilcoxon signed-rank test of the value differences (p-value and the rank-\n"
        "biserial effect size r, from -1 to 1; p marked * when exact, else from the normal\n"
        "approximation with tie correction). A missing best value counts as 0.\n"
        "\n"
        "Exit status: 0 compared, 2 bad usage or input (no shared instance, a file that is\n"
        "not a results file, an instance twice in one file).\n",
    .options = kCompareOptions,
    .min_positionals = 2,
    .max_positionals = SIZE_MAX,
};

namespace {

// For short numeric cells only: snprintf cuts the result at 127 characters. The values pass
// through C varargs, so each must match its conversion in the pattern, and a std::string cannot be
// passed.
std::string format(const char* pattern, auto... values) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

// An empty track marks the group over all tracks. The text and HTML reports give it this label,
// while comparison_json writes null.
std::string group_name(const GroupComparison& group) {
  return group.track.empty() ? "all tracks" : group.track;
}

std::string p_text(const vemt_statistics::SignedRankTest& test) {
  // Three significant digits, so an exact p of 0.01234 reads "0.0123*" and the same value from the
  // normal approximation reads "0.0123".
  return format("%.3g%s", test.p_value, test.exact ? "*" : "");
}

// One row of the table: its cells in column order.
std::vector<std::string> row_cells(const GroupComparison& group, const SolverFile& file,
                                   const SolverSummary& solver, bool first) {
  // The order here must match kColumns, since the tables pair cells and headings by index alone.
  // Only the first solver of a group shows the track, which leaves the rows below it blank in that
  // column. The gap is a fraction, so 0.0125 becomes "1.250%".
  std::vector<std::string> cells{first ? group_name(group) : "",
                                 file.name,
                                 std::to_string(solver.ok) + "/" + std::to_string(group.instances),
                                 std::to_string(solver.at_best),
                                 format("%.3f%%", 100 * solver.mean_gap),
                                 format("%.0f", solver.median_fuel)};
  // No versus means this is the baseline itself. The four cells stand in for W/T/L, fuel ratio, p
  // and r, so that this row has ten cells like the others.
  if (!solver.versus) {
    cells.insert(cells.end(), {"baseline", "", "", ""});
    return cells;
  }
  const SolverSummary::Versus& v = *solver.versus;
  cells.push_back(std::to_string(v.wins) + "/" + std::to_string(v.ties) + "/" +
                  std::to_string(v.losses));
  // A dash shows that there is nothing to report: no pair of fuel values for the ratio, or no
  // ranked difference for the test. A number printed there would look like a result.
  cells.push_back(v.fuel_pairs == 0 ? "-" : format("%.3f", v.fuel_ratio));
  cells.push_back(v.test.ranked() == 0 ? "-" : p_text(v.test));
  cells.push_back(v.test.ranked() == 0 ? "-" : format("%+.3f", v.test.rank_biserial));
  return cells;
}

// The first two columns are text and the rest are figures; text_table and html_table both align by
// that split (c < 2), so a new text column further right needs a change in both.
const std::vector<std::string> kColumns{
    "track", "solver", "ok", "at best", "mean gap", "median fuel", "W/T/L", "fuel ratio", "p", "r"};

// The solvers of a group stand in the same order as the files, so index s picks the matching name.
// Both the text and the HTML table are built from these rows and therefore show the same figures.
std::vector<std::vector<std::string>> table_rows(const Comparison& comparison) {
  std::vector<std::vector<std::string>> rows;
  for (const GroupComparison& group : comparison.groups) {
    for (std::size_t s = 0; s < group.solvers.size(); ++s) {
      rows.push_back(row_cells(group, comparison.files[s], group.solvers[s], s == 0));
    }
  }
  return rows;
}

// Gives the shared count beside each file's own total, as in "instances shared: 40 (a has 50, b
// has 45)", so a reader sees how much of each file was left out.
std::string shared_line(const Comparison& comparison) {
  std::string text = "instances shared: " + std::to_string(comparison.shared.size()) + " (";
  for (std::size_t f = 0; f < comparison.files.size(); ++f) {
    const SolverFile& file = comparison.files[f];
    text += (f == 0 ? "" : ", ") + file.name + " has " + std::to_string(file.view.runs.size());
  }
  return text + ")";
}

// "the files differ in budget: a 1000, b 5000", one line per setting.
std::string difference_lines(const Comparison& comparison) {
  // Each difference holds one value per file, in file order. Without differences the result is
  // empty and adds no line to the text report.
  std::string text;
  for (const SettingDifference& difference : comparison.differences) {
    text += "the files differ in " + difference.setting + ":";
    for (std::size_t f = 0; f < comparison.files.size(); ++f) {
      text += (f == 0 ? " " : ", ") + comparison.files[f].name + " " + difference.values[f];
    }
    text += "\n";
  }
  return text;
}

std::string text_table(const Comparison& comparison) {
  const std::vector<std::vector<std::string>> rows = table_rows(comparison);
  std::vector<std::size_t> widths;
  // Widths start from the headings, so a column is never narrower than its title. With "ok" as
  // heading and "40/50" as its longest cell, the column becomes 5 wide.
  for (const std::string& column : kColumns) widths.push_back(column.size());
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  // The padding is an unsigned subtraction, so it relies on widths already covering every cell
  // passed in, headings included. The baseline's row ends in empty cells, whose padding is
  // stripped again at the end of the line.
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      std::string cell = cells[c];
      // Names left, numbers right.
      const std::string padding(widths[c] - cell.size(), ' ');
      text += (c == 0 ? "" : "  ") + (c < 2 ? cell + padding : padding + cell);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  std::string text = shared_line(comparison) + "\nbaseline: " + comparison.files.front().name +
                     "\n" + difference_lines(comparison) + "\n" + line(kColumns);
  for (const auto& row : rows) text += line(row);
  text +=
      "\nat best: instances where the solver's best value is the best of any file; mean gap:\n"
      "mean of (best - value) / best; W/T/L: wins/ties/losses on best value against the\n"
      "baseline; fuel ratio: geometric mean of fuel used / baseline's; p: Wilcoxon signed-rank\n"
      "test of the value differences (* exact, else normal approximation); r: rank-biserial\n"
      "effect size, positive when the solver's values are higher.\n";
  return text;
}

// Writes the figures as they stand, even where the table shows a dash; "pairs" and "zeros" let a
// reader tell how many differences the test had to work with.
std::string test_json(const vemt_statistics::SignedRankTest& t) {
  return "{\"pairs\":" + std::to_string(t.pairs) + ",\"zeros\":" + std::to_string(t.zeros) +
         ",\"w_plus\":" + json_number(t.w_plus) + ",\"w_minus\":" + json_number(t.w_minus) +
         ",\"method\":\"" + (t.exact ? "exact" : "normal") + "\",\"z\":" + json_number(t.z) +
         ",\"p_value\":" + json_number(t.p_value) +
         ",\"rank_biserial\":" + json_number(t.rank_biserial) + "}";
}

std::string solver_json(const SolverFile& file, const SolverSummary& s) {
  std::string out = "{\"name\":" + json_string(file.name) + ",\"ok\":" + std::to_string(s.ok) +
                    ",\"at_best\":" + std::to_string(s.at_best) +
                    ",\"mean_gap\":" + json_number(s.mean_gap) +
                    ",\"median_fuel\":" + json_number(s.median_fuel) + ",\"versus_baseline\":";
  // The baseline gets null, and this return closes the solver's object. The other path ends in two
  // braces, one for the comparison and one for the solver.
  if (!s.versus) return out + "null}";
  const SolverSummary::Versus& v = *s.versus;
  return out + "{\"wins\":" + std::to_string(v.wins) + ",\"ties\":" + std::to_string(v.ties) +
         ",\"losses\":" + std::to_string(v.losses) +
         ",\"fuel_ratio_geometric_mean\":" + json_number(v.fuel_ratio) +
         ",\"fuel_pairs\":" + std::to_string(v.fuel_pairs) + ",\"wilcoxon\":" + test_json(v.test) +
         "}}";
}

// Builds the object by hand, so every name, path and setting goes through json_string for quoting,
// and commas are written before each element but the first.
std::string comparison_json(const Comparison& comparison) {
  std::string out = "{\"shared\":" + std::to_string(comparison.shared.size()) + ",\"files\":[";
  for (std::size_t f = 0; f < comparison.files.size(); ++f) {
    const SolverFile& file = comparison.files[f];
    // The std::string around the literal is needed: the conditional yields a plain character
    // pointer, and two of those cannot be added.
    out += (f == 0 ? "" : ",") + std::string("{\"name\":") + json_string(file.name) +
           ",\"path\":" + json_string(file.view.path) +
           ",\"instances\":" + std::to_string(file.view.runs.size()) + "}";
  }
  out += "],\"differing_settings\":[";
  for (std::size_t d = 0; d < comparison.differences.size(); ++d) {
    const SettingDifference& difference = comparison.differences[d];
    out += (d == 0 ? "" : ",") + std::string("{\"setting\":") + json_string(difference.setting) +
           ",\"values\":[";
    for (std::size_t f = 0; f < difference.values.size(); ++f) {
      out += (f == 0 ? "" : ",") + json_string(difference.values[f]);
    }
    out += "]}";
  }
  out += "],\"baseline\":" + json_string(comparison.files.front().name) +
         ",\"test\":" + json_string(kTestDescription) + ",\"groups\":[";
  for (std::size_t g = 0; g < comparison.groups.size(); ++g) {
    const GroupComparison& group = comparison.groups[g];
    // A null track keeps the group over all tracks distinct from any real track name.
    out += (g == 0 ? "" : ",") + std::string("{\"track\":") +
           (group.track.empty() ? "null" : json_string(group.track)) +
           ",\"instances\":" + std::to_string(group.instances) + ",\"solvers\":[";
    for (std::size_t s = 0; s < group.solvers.size(); ++s) {
      out += (s == 0 ? "" : ",") + solver_json(comparison.files[s], group.solvers[s]);
    }
    out += "]}";
  }
  return out + "]}\n";
}

// Makes one curve per solver, from share[s][k] at tau[k]; all curves use the same τ values. The
// steps are drawn "after" because a share holds from its τ until the next one. The chart is
// registered in `charts`, and what add returns goes into the page's body.
std::string profile_chart(ChartSet& charts, const Comparison& comparison,
                          const vemt_statistics::PerformanceProfile& profile,
                          std::string_view title) {
  std::string datasets;
  for (std::size_t s = 0; s < profile.share.size(); ++s) {
    std::string data;
    for (std::size_t k = 0; k < profile.tau.size(); ++k) {
      data += std::string(k == 0 ? "" : ",") + "{\"x\":" + json_number(profile.tau[k]) +
              ",\"y\":" + json_number(profile.share[s][k]) + "}";
    }
    datasets += std::string(s == 0 ? "" : ",") +
                "{\"label\":" + json_string(comparison.files[s].name) +
                ",\"stepped\":\"after\",\"data\":[" + data + "]}";
  }
  // Ratios spread over more than a factor 2 read best on a log axis; a single τ of 1 (every
  // solver equal everywhere) gets a range of its own.
  const double top = profile.tau.empty() ? 1 : profile.tau.back();
  const bool log_x = top > 2;
  return charts.add("{\"type\":\"line\",\"title\":" + json_string(title) +
                    ",\"x\":\"τ (within a factor τ of the best)\",\"y\":\"share of instances\"" +
                    ",\"log_x\":" + (log_x ? "true" : "false") + ",\"x_range\":[1," +
                    json_number(top > 1 ? top : 2) + "],\"y_range\":[0,1],\"datasets\":[" +
                    datasets + "]}");
}

std::string html_table(const Comparison& comparison) {
  std::string html = "<table><tr>";
  for (const std::string& column : kColumns) html += "<th>" + html_text(column) + "</th>";
  html += "</tr>\n";
  // Cells are escaped here and not in table_rows, because the text table prints the same strings
  // unescaped.
  for (const auto& row : table_rows(comparison)) {
    html += "<tr>";
    for (std::size_t c = 0; c < row.size(); ++c) {
      html += (c < 2 ? "<td>" : "<td class=\"number\">") + html_text(row[c]) + "</td>";
    }
    html += "</tr>\n";
  }
  return html + "</table>\n";
}

// The body has to be complete before html_page is called, since building it is what fills `charts`
// through profile_chart.
std::string comparison_page(const Comparison& comparison) {
  ChartSet charts;
  std::string body =
      "<h1>Comparison</h1>\n<table><tr><th>solver</th><th>file</th>"
      "<th>instances</th><th>shared</th></tr>\n";
  for (const SolverFile& file : comparison.files) {
    body += "<tr><td>" + html_text(file.name) + "</td><td>" + html_text(file.view.path) +
            "</td><td class=\"number\">" + std::to_string(file.view.runs.size()) +
            "</td><td class=\"number\">" + std::to_string(file.shared) + "</td></tr>\n";
  }
  body += "</table>\n<p class=\"note\">Baseline: " + html_text(comparison.files.front().name) +
          ". " + html_text(kTestDescription) + ". p marked * is exact.</p>\n";
  // Skips the paragraph when the settings agree, which would otherwise be an empty element.
  if (!comparison.differences.empty()) {
    body += "<p class=\"note lines\">" + html_text(difference_lines(comparison)) + "</p>\n";
  }
  body += html_table(comparison);
  for (const GroupComparison& group : comparison.groups) {
    body += "<h2>Performance profiles: " + html_text(group_name(group)) + "</h2>\n" +
            "<div class=\"charts\">\n" +
            profile_chart(charts, comparison, group.fuel_profile,
                          "fuel used (instances that ended ok)") +
            profile_chart(charts, comparison, group.value_profile, "best value (best / value)") +
            "</div>\n";
  }
  return html_page("vemt compare", body, charts);
}

}  // namespace

int compare_command(const Arguments& args) {
  const std::vector<std::string> paths(args.positionals().begin(), args.positionals().end());
  // The size limit is the one for results files, which --max-input-bytes can change. The files
  // keep their command-line order, which makes the first one the baseline.
  const Comparison comparison =
      compare_files(paths, kProfilePoints, input_size_limit(InputFile::kResults, args));
  // The page is an addition to the normal output, so --html combines with --json. It is written
  // first, and an error thrown while making it leaves standard output empty.
  if (const auto html = args.value("html")) {
    write_page(*html, comparison_page(comparison));
  }
  const std::string out = args.has("json") ? comparison_json(comparison) : text_table(comparison);
  std::fputs(out.c_str(), stdout);
  return kExitSuccess;
}

}  // namespace vemt_cli
