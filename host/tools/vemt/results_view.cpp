/*
 * Turns a results file into plain rows and a flat list of settings for display. The read_results
 * call does the parsing; each line's fields then go through small lookups that treat a missing key
 * and a value of the wrong kind alike. Settings collects name and value pairs, from the file's
 * description if it has one and from each line otherwise. Its contents are moved into the view
 * last, once the lines have been walked.
 */
#include "results_view.hpp"

#include <algorithm>

#include "arguments.hpp"
#include "result_lines.hpp"
#include "vemt_challenges/knapsack/json_form.hpp"
#include "vemt_json/reader.hpp"
#include "vemt_json/writer.hpp"

namespace vemt_cli {
namespace {

namespace knapsack = vemt_challenges::knapsack;

// Both integer forms come back as one signed type. A missing key and a value that is no integer
// give the same nullopt.
std::optional<std::int64_t> whole_number(const vemt_json::Object& fields, std::string_view key) {
  const vemt_json::Value* value = fields.find(key);
  if (value == nullptr) return std::nullopt;
  if (const std::uint64_t* u = value->as_u64()) return static_cast<std::int64_t>(*u);
  if (const std::int64_t* i = value->as_i64()) return *i;
  return std::nullopt;
}

// A time that was written without a fraction may be held as an integer, so 12 is read through
// whole_number and returned as 12.0.
std::optional<double> number(const vemt_json::Object& fields, std::string_view key) {
  const vemt_json::Value* value = fields.find(key);
  if (value == nullptr) return std::nullopt;
  if (const double* d = value->as_f64()) return *d;
  if (const auto whole = whole_number(fields, key)) return static_cast<double>(*whole);
  return std::nullopt;
}

// Absent and not a string both become empty text, which is how InstanceRun marks an instance
// without an error.
std::string text(const vemt_json::Object& fields, std::string_view key) {
  const vemt_json::Value* value = fields.find(key);
  const std::string* string = value != nullptr ? value->as_string() : nullptr;
  return string != nullptr ? *string : std::string();
}

// A setting's value as shown: a string as it is, a list of strings one a line, anything else
// as JSON.
std::string setting_text(const vemt_json::Value& value) {
  if (const std::string* string = value.as_string()) return *string;
  std::string out;
  if (const vemt_json::Array* items = value.as_array()) {
    // ["a","b"] is shown as a and b on two lines, while [1,2] stays JSON. An empty list satisfies
    // all_of too, so the second condition sends it on to be shown as [].
    const bool all_strings = std::all_of(items->begin(), items->end(),
                                         [](const vemt_json::Value& v) { return v.as_string(); });
    if (all_strings && !items->empty()) {
      for (const vemt_json::Value& item : *items)
        out += (out.empty() ? "" : "\n") + *item.as_string();
      return out;
    }
  }
  vemt_json::append_json(out, value);
  return out;
}

// Keeps names, and the distinct values under each, in the order they were first added; the linear
// searches preserve that order where a sorted map would not.
class Settings {
 public:
  void add(const std::string& name, std::string value) {
    auto found = std::find_if(settings_.begin(), settings_.end(),
                              [&](const auto& setting) { return setting.first == name; });
    // The insertion can move the vector's storage, so the iterator has to be taken from its
    // result.
    if (found == settings_.end()) found = settings_.insert(settings_.end(), {name, {}});
    if (std::find(found->second.begin(), found->second.end(), value) == found->second.end()) {
      found->second.push_back(std::move(value));
    }
  }

  // An object's members become settings of their own: "module build compiler".
  void add_value(const std::string& name, const vemt_json::Value& value) {
    const vemt_json::Object* members = value.as_object();
    // An empty object has no members to descend into; storing it as {} keeps the setting from
    // vanishing.
    if (members == nullptr || members->size() == 0) {
      add(name, setting_text(value));
      return;
    }
    for (const vemt_json::Member& member : *members)
      add_value(name + " " + member.key, member.value);
  }

  // The batch's description, as `vemt batch` records it in the file's first line.
  void add_description(const vemt_host::BatchDescription& description) {
    for (const auto& [key, json] : description.fields()) {
      // Each field holds the JSON text of a bare value, while the parser takes an object, hence
      // the wrapper: 1000 is parsed as {"value":1000}. A field that does not parse is left out.
      vemt_json::ParseResult parsed = vemt_json::parse_object("{\"value\":" + json + "}");
      if (parsed.ok()) add_value(key, *parsed.value().find("value"));
    }
  }

  // A file without a description: what its lines record.
  void add_line(const vemt_json::Object& fields) {
    // Called for each line: the same budget on 500 lines is stored once, and two different budgets
    // show as two values.
    if (const vemt_json::Value* budget = fields.find("budget")) add_value("budget", *budget);
    if (const vemt_json::Value* build = fields.find("build")) add_value("build", *build);
  }

  // Empties the collection, so call it after the last add.
  std::vector<std::pair<std::string, std::vector<std::string>>> take() {
    return std::move(settings_);
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> settings_;
};

}  // namespace

ResultsView read_results_view(std::string_view path, std::uint64_t max_bytes) {
  ResultsFile file = read_results(path, max_bytes);
  // A cut file is reported by read_results through a flag, not an exception, so each caller
  // decides; here it is refused before a row is built.
  if (file.cut_short) {
    throw InputError(line_label(path, file.next_line_number()) +
                     " is cut short (no line feed at its end)");
  }
  ResultsView view;
  view.path = path;
  view.runs.reserve(file.lines.size());
  Settings settings;
  if (file.description) settings.add_description(*file.description);
  for (const ResultLine& line : file.lines) {
    InstanceRun run;
    run.index = line.instance.index;
    run.seed = knapsack::seed_to_hex(line.instance.seed);
    run.track = line.instance.track.to_string();
    run.outcome = text(line.fields, "outcome");
    run.fuel_used = whole_number(line.fields, "fuel_used");
    run.best_value = whole_number(line.fields, "best_value");
    run.wall_time_ms = number(line.fields, "wall_time_ms");
    run.error = text(line.fields, "error");
    // This has to precede the move of run below, which gives its track text away.
    if (std::find(view.tracks.begin(), view.tracks.end(), run.track) == view.tracks.end()) {
      view.tracks.push_back(run.track);
    }
    if (!file.description) settings.add_line(line.fields);
    view.runs.push_back(std::move(run));
  }
  view.settings = settings.take();
  return view;
}

}  // namespace vemt_cli
