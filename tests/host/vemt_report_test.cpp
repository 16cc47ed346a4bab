// `vemt report` and `vemt compare` on small results files written here, line by line.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vemt_json/reader.hpp"
#include "vemt_json/writer.hpp"
#include "vemt_process.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vemt_test::in_scratch;
using vemt_test::run_vemt;
using vemt_test::slurp;
using vemt_test::write_file;

// Runs the `report` and `compare` commands as separate processes on results files built in the
// scratch directory, then checks exit status, HTML page, text and JSON. A test lists its instances
// as `Line` values, `results_file` turns them into JSON lines and returns the path, and that path
// goes on the command line. Page texts are checked by substring, while the JSON of `compare` is
// parsed and walked with `solver` and `number_at`. Expected statistics are worked out by hand from
// the few values given. One report test runs a real batch instead, because files built here carry
// no batch description.
constexpr const char* kSmall = "num_items=10,density=25";
constexpr const char* kLarge = "num_items=20,density=50";

// Filled by position in `ok` and `failed`, so the order of the fields matters there: a new field
// in the middle would shift the values after it.
struct Line {
  std::uint64_t index;
  int seed;  // the seed's last byte
  std::string track;
  std::string outcome = "ok";
  // An empty optional is written as JSON null, which is how an instance that reported no fuel or
  // no value looks in the file.
  std::optional<std::int64_t> fuel = 100;
  std::optional<std::int64_t> best = 10;
  std::string error;
  std::int64_t budget;
};

Line ok(std::uint64_t index, int seed, std::string track, std::int64_t fuel = 100,
        std::int64_t best = 10) {
  return {index, seed, std::move(track), "ok", fuel, best, "", 1000};
}

// An instance that ended otherwise, without a value.
Line failed(std::uint64_t index, int seed, std::string track, std::string outcome,
            std::optional<std::int64_t> fuel, std::string error) {
  return {index, seed,         std::move(track), std::move(outcome),
          fuel,  std::nullopt, std::move(error), 1000};
}

// Gives 64 hex digits, 62 zeros and the byte: 10 ends in "0a". The seed must lie in 0 to 255,
// since the buffer holds two digits and a terminator; 256 would be cut to "10" and collide with
// seed 16.
std::string seed_hex(int seed) {
  char last[3];
  std::snprintf(last, sizeof last, "%02x", seed);
  return std::string(62, '0') + last;
}

// Track and outcome are pasted in unescaped, so they must hold no quote or backslash. Only the
// error text may be arbitrary.
std::string json_line(const Line& line) {
  const auto number = [](const std::optional<std::int64_t>& n) {
    return n ? std::to_string(*n) : std::string("null");
  };
  std::string out = "{\"index\":" + std::to_string(line.index) + ",\"seed\":\"" +
                    seed_hex(line.seed) + "\",\"track\":\"" + line.track + "\",\"outcome\":\"" +
                    line.outcome + "\",\"budget\":" + std::to_string(line.budget) +
                    ",\"fuel_used\":" + number(line.fuel);
  // An instance without an error gets no "error" member at all, rather than an empty one.
  if (!line.error.empty()) {
    out += ",\"error\":";
    vemt_json::append_json_string(out, line.error);
  }
  // The compiler name carries markup on purpose: the escaping test looks for it in its escaped
  // form, which covers texts other than the error.
  return out + ",\"solutions\":[],\"best_value\":" + number(line.best) +
         ",\"wall_time_ms\":1.5,\"build\":{\"compiler\":\"<b>clang</b>\"}}\n";
}

std::string results_file(const std::string& name, const std::vector<Line>& lines) {
  std::string contents;
  for (const Line& line : lines) contents += json_line(line);
  const std::string path = in_scratch(name);
  write_file(path, contents);
  return path;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != text.npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(VemtReport, EscapesEveryTextTheModuleWrote) {
  // Mixes a closing script tag, an element with an event handler, both kinds of quote, an
  // ampersand, a comment opener and a terminal escape, so that one text tries script, element and
  // attribute contexts together.
  const std::string hostile =
      "</script><script>planted=1</script><img src=x onerror=\"planted=2\"> & '<!--"
      "\x1b[31m";
  const std::string path =
      results_file("hostile.jsonl", {ok(0, 1, kSmall), failed(1, 2, kSmall, "error", 50, hostile)});
  const std::string page_path = in_scratch("hostile.html");
  const auto run = run_vemt({"report", path, "--out", page_path});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string page = slurp(page_path);
  // Only the page's own three script elements end; the texts show as written.
  EXPECT_EQ(occurrences(page, "</script>"), 3u);
  EXPECT_THAT(page, Not(HasSubstr("<img")));
  EXPECT_THAT(page, Not(HasSubstr("<script>planted")));
  // Each special character appears as its entity, and the ESC byte, which has no place in HTML
  // text, as U+FFFD (bytes EF BF BD). The rest of the escape sequence stays as plain text.
  EXPECT_THAT(page, HasSubstr("&lt;/script&gt;&lt;script&gt;planted=1&lt;/script&gt;&lt;img "
                              "src=x onerror=&quot;planted=2&quot;&gt; &amp; &#39;&lt;!--"
                              "\xEF\xBF\xBD[31m"));
  EXPECT_THAT(page, Not(HasSubstr("\x1b")));
  EXPECT_THAT(page, HasSubstr("&lt;b&gt;clang&lt;/b&gt;"));
  // Nothing on the page may fetch anything.
  EXPECT_THAT(page, HasSubstr("default-src 'none'"));
}

TEST(VemtReport, ShowsEachTrackWithItsOutcomesAndFailures) {
  const std::string path =
      results_file("two_tracks.jsonl",
                   {ok(0, 1, kSmall), failed(1, 2, kSmall, "timed_out", std::nullopt, "timed out"),
                    ok(2, 1, kLarge), failed(3, 2, kLarge, "out_of_fuel", 1000, "out of fuel")});
  // Without --out the page goes to standard output, so the checks read `run.out`.
  const auto run = run_vemt({"report", path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("<h3>Track num_items=10,density=25</h3>"));
  EXPECT_THAT(run.out, HasSubstr("<h3>Track num_items=20,density=50</h3>"));
  EXPECT_THAT(run.out, HasSubstr("<td>timed_out</td><td class=\"number\">1</td>"));
  EXPECT_THAT(run.out, HasSubstr("<td class=\"text\">out_of_fuel: out of fuel</td>"));
  // Seed 2 belongs to the failed instance of either track, so the list of failures must name the
  // full seed.
  EXPECT_THAT(run.out, HasSubstr(seed_hex(2)));
  EXPECT_THAT(run.out, HasSubstr("<td>build compiler</td>"));
}

TEST(VemtReport, ShowsTheBatchDescription) {
  const std::string results = in_scratch("described.jsonl");
  // The note closes a table cell and opens a script, so the description table has to escape its
  // values just as the failure list does.
  const auto batch = run_vemt({"batch", VEMT_GREEDY_MODULE_PATH, "--track", kSmall, "--seeds", "2",
                               "--hyperparameters", R"({"note":"</td><script>planted=1</script>"})",
                               "--out", results});
  ASSERT_EQ(batch.status, 0) << batch.err;
  const auto run = run_vemt({"report", results});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("<td>module sha256</td>"));
  EXPECT_THAT(run.out, HasSubstr("<td>seeds count</td><td class=\"text\">2</td>"));
  EXPECT_THAT(run.out,
              HasSubstr("<td>hyperparameters text</td><td class=\"text\">{&quot;note&quot;:"
                        "&quot;&lt;/td&gt;&lt;script&gt;planted=1&lt;/script&gt;&quot;}"));
  EXPECT_THAT(run.out, Not(HasSubstr("<script>planted")));
}

TEST(VemtReport, AggregatesTracksOfManyInstances) {
  std::vector<Line> lines;
  for (std::uint64_t k = 0; k < 5000; ++k) {
    // Seeds repeat after 256 instances, so the same seed and track occur many times; the report
    // accepts that, whereas `compare` refuses it.
    lines.push_back(ok(k, static_cast<int>(k % 256), kSmall, static_cast<std::int64_t>(k),
                       static_cast<std::int64_t>(k * 7 % 1000)));
  }
  const auto run = run_vemt({"report", results_file("many.jsonl", lines)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\"type\":\"bubble\""));
  // At most one bubble per cell of the 40 × 40 grid; wall time in runs of instances.
  EXPECT_LE(occurrences(run.out, "\"r\":"), 1600u);
  // 5000 instances in runs of 13 make 385 points, the last one covering the remaining 8.
  EXPECT_THAT(run.out, HasSubstr("median and maximum of each 13 instances"));
}

TEST(VemtCompare, RefusesFilesThatShareNoInstance) {
  // Seed 1 is in both files but on different tracks, so matching by seed alone would wrongly find
  // a pair.
  const std::string a = results_file("a_only.jsonl", {ok(0, 1, kSmall), ok(1, 2, kSmall)});
  const std::string b = results_file("b_only.jsonl", {ok(0, 1, kLarge)});
  const auto run = run_vemt({"compare", a, b});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("the files share no instance (same seed and track): '" + a +
                                 "' has 2, '" + b + "' has 1"));
  // Both lines would match the one instance of seed 1 in the first file, leaving the pairing
  // ambiguous, so the command must refuse and name both indexes.
  const std::string twice = results_file("twice.jsonl", {ok(0, 1, kSmall), ok(1, 1, kSmall)});
  EXPECT_THAT(run_vemt({"compare", a, twice}).err,
              HasSubstr("holds seed " + seed_hex(1) + " on track " + kSmall +
                        " twice (instances 0 and 1)"));
}

// Index 0 is the first file on the command line, the baseline, and index 1 the second. Nothing is
// checked on the way, so the group and solver must exist. The result points into `json`, which has
// to outlive it.
const vemt_json::Object* solver(const vemt_json::Object& json, std::size_t group,
                                std::size_t index) {
  const auto& groups = *json.find("groups")->as_array();
  return (*groups[group].as_object()->find("solvers")->as_array())[index].as_object();
}

double number_at(const vemt_json::Object& object, std::string_view key) {
  const vemt_json::Value& value = *object.find(key);
  if (const double* d = value.as_f64()) return *d;
  return static_cast<double>(*value.as_u64());
}

TEST(VemtCompare, PairsBySeedAndTrackWhateverTheOrder) {
  // Shared: seed 1 and 3 on the small track, seed 1 on the large one; B's values by hand:
  // +5 (win), 0 (tie), and a failure without a value (loss, counted as 0).
  const std::string a =
      results_file("base.jsonl", {ok(0, 1, kSmall, 100, 10), ok(1, 2, kSmall),
                                  ok(2, 3, kSmall, 200, 20), ok(3, 1, kLarge, 400, 40)});
  // The shared instances stand in another order and under other indexes than in the base file, so
  // pairing by line or index would give wrong differences.
  const std::string b = results_file(
      "other.jsonl", {failed(0, 1, kLarge, "error", 100, "no"), ok(1, 3, kSmall, 800, 20),
                      ok(2, 1, kSmall, 400, 15), ok(3, 9, kSmall)});
  const auto run = run_vemt({"compare", a, b, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  vemt_json::ParseResult parsed = vemt_json::parse_object(run.out);
  ASSERT_TRUE(parsed.ok()) << run.out;
  const vemt_json::Object& json = parsed.value();
  EXPECT_EQ(*json.find("shared")->as_u64(), 3u);
  // Groups: the small track, the large one, all of them.
  const vemt_json::Object& overall = *solver(json, 2, 1);
  const vemt_json::Object& versus = *overall.find("versus_baseline")->as_object();
  // The win is seed 1 on the small track, 15 against 10: a higher value is better.
  EXPECT_EQ(number_at(versus, "wins"), 1);
  EXPECT_EQ(number_at(versus, "ties"), 1);
  EXPECT_EQ(number_at(versus, "losses"), 1);
  // Fuel ratios 4, 4 and 1/4: geometric mean 4^(1/3).
  EXPECT_NEAR(number_at(versus, "fuel_ratio_geometric_mean"), std::cbrt(4.0), 1e-5);
  // Differences +5 and −40 (one tie dropped): ranks 1 and 2, W+ = 1, W− = 2; exact two-sided
  // p = 2·P(W+ ≤ 1) = 2·2/4 = 1; r = (1 − 2)/3.
  const vemt_json::Object& test = *versus.find("wilcoxon")->as_object();
  EXPECT_EQ(*test.find("method")->as_string(), "exact");
  EXPECT_EQ(number_at(test, "zeros"), 1);
  EXPECT_EQ(number_at(test, "p_value"), 1);
  EXPECT_NEAR(number_at(test, "rank_biserial"), -1.0 / 3, 1e-5);
  // Gap to the best of both: A misses 5 of 15 on one instance, B all 40 on another.
  EXPECT_NEAR(number_at(*solver(json, 2, 0), "mean_gap"), 5.0 / 15 / 3, 1e-5);
  // B's gaps are 0, 0 and 1, since the failure misses all of the 40; their mean is 1/3.
  EXPECT_NEAR(number_at(overall, "mean_gap"), 1.0 / 3, 1e-5);
  EXPECT_EQ(number_at(overall, "ok"), 2);

  const auto text = run_vemt({"compare", a, b});
  EXPECT_THAT(text.out, HasSubstr("instances shared: 3 (base has 4, other has 4)"));
  EXPECT_THAT(text.out, HasSubstr("1/1/1"));
  // Both files have the same budget and build, so no notice about differing settings may appear.
  EXPECT_THAT(text.out, Not(HasSubstr("the files differ")));
}

TEST(VemtCompare, SaysWhichSettingsOfTheRunsDiffer) {
  Line larger = ok(0, 1, kSmall);
  // `ok` always sets the budget to 1000, so it is changed afterwards; seed and track stay equal,
  // which keeps the instance shared.
  larger.budget = 5000;
  const std::string a = results_file("budget_1000.jsonl", {ok(0, 1, kSmall)});
  const std::string b = results_file("budget_5000.jsonl", {larger});
  const auto run = run_vemt({"compare", a, b});
  // Differing settings are only reported; the comparison itself still succeeds.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out,
              HasSubstr("the files differ in budget: budget_1000 1000, budget_5000 5000\n"));
}

}  // namespace
