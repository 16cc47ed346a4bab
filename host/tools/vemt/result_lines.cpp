#include "result_lines.hpp"

#include <algorithm>

#include "arguments.hpp"
#include "build_report.hpp"
#include "inputs.hpp"
#include "outcome_report.hpp"
#include "vemt_challenges/knapsack/json_form.hpp"
#include "vemt_json/reader.hpp"
#include "vemt_json/writer.hpp"

namespace vemt_cli {
namespace {

namespace knapsack = vemt_challenges::knapsack;

void append_text(std::string& out, std::string_view key, std::string_view text) {
  out += ",\"";
  out += key;
  out += "\":";
  vemt_json::append_json_string(out, text);
}

// Takes the member `key` with its number out of the object text `json`. The timing members come
// after the texts that could hold their keys (error, solutions), so the last match is the member.
void erase_number_member(std::string& json, std::string_view key) {
  const std::string prefix = ",\"" + std::string(key) + "\":";
  const std::size_t at = json.rfind(prefix);
  if (at != json.npos) json.erase(at, json.find_first_of(",}", at + prefix.size()) - at);
}

// The members of `vemt run --json`, without its opening brace; the timing left out unless
// the format has it.
std::string outcome_members(const vemt_host::CallOutcome& outcome, const LineFormat& format) {
  std::string members = with_unchecked_member(
      with_build_member(outcome_json(outcome), format.build), format.unchecked);
  if (!format.with_timing) {
    for (std::string_view field : kTimingFields) erase_number_member(members, field);
  }
  return members.substr(1);
}

std::string shard_member(const Shard& shard) {
  return ",\"shard\":\"" + shard.to_string() + "\"";
}

const vemt_json::Value& member(const vemt_json::Object& fields, std::string_view key,
                               const std::string& where) {
  const vemt_json::Value* value = fields.find(key);
  if (value == nullptr) throw InputError(where + " has no \"" + std::string(key) + "\"");
  return *value;
}

const std::string& text_member(const vemt_json::Object& fields, std::string_view key,
                               const std::string& where) {
  const std::string* text = member(fields, key, where).as_string();
  if (text == nullptr) throw InputError(where + ": \"" + std::string(key) + "\" is not a string");
  return *text;
}

Instance identity_of(const vemt_json::Object& fields, const std::string& where) {
  const std::uint64_t* index = member(fields, "index", where).as_u64();
  if (index == nullptr) throw InputError(where + ": \"index\" is not a whole number");
  vemt::Result<knapsack::Seed> seed = knapsack::seed_from_hex(text_member(fields, "seed", where));
  if (!seed) throw InputError(where + ": \"seed\": " + std::string(seed.error().message()));
  vemt::Result<knapsack::Track> track = knapsack::Track::parse(text_member(fields, "track", where));
  if (!track) throw InputError(where + ": \"track\": " + std::string(track.error().message()));
  return Instance{*index, seed.value(), track.value()};
}

std::optional<Shard> shard_of(const vemt_json::Object& fields, const std::string& where,
                              std::uint64_t index) {
  if (fields.find("shard") == nullptr) return std::nullopt;
  Shard shard;
  try {
    shard = parse_shard(text_member(fields, "shard", where));
  } catch (const InputError& error) {
    throw InputError(where + ": " + error.what());
  }
  if (!shard.holds(index)) {
    throw InputError(where + ": instance " + std::to_string(index) + " is not in shard " +
                     shard.to_string());
  }
  return shard;
}

ResultLine read_line(std::string_view path, std::string_view text, std::size_t line_number) {
  const std::string where = line_label(path, line_number);
  vemt_json::ParseResult parsed = vemt_json::parse_object(text);
  if (!parsed.ok()) {
    throw InputError(where + " is not a JSON object: " + parsed.error().to_string() +
                     " (a results file holds one JSON object a line)");
  }
  ResultLine line;
  line.fields = std::move(parsed).value();
  line.instance = identity_of(line.fields, where);
  line.shard = shard_of(line.fields, where, line.instance.index);
  line.text = text;
  line.line_number = line_number;
  return line;
}

}  // namespace

std::string result_line(const Instance& instance, const vemt_host::CallOutcome& outcome,
                        const LineFormat& format) {
  std::string out = "{\"index\":" + std::to_string(instance.index);
  append_text(out, "seed", knapsack::seed_to_hex(instance.seed));
  append_text(out, "track", instance.track.to_string());
  if (!format.shard.whole()) out += shard_member(format.shard);
  out += ",";
  out += outcome_members(outcome, format);
  out += "\n";
  return out;
}

std::string without_shard(std::string_view line, const Shard& shard) {
  const std::string member = shard_member(shard);
  std::string out(line);
  // The identity comes first, so the first match is the member and not text inside a field.
  if (const std::size_t at = out.find(member); at != out.npos) out.erase(at, member.size());
  return out;
}

ResultsFile read_results(std::string_view path) {
  const std::string contents = read_file(path);
  ResultsFile file;
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < contents.size();) {
    const std::size_t end = contents.find('\n', start);
    ++line_number;
    if (end == contents.npos) {
      file.cut_short = true;
      break;
    }
    const std::string_view text = std::string_view(contents).substr(start, end + 1 - start);
    file.lines.push_back(read_line(path, text, line_number));
    start = end + 1;
    file.complete_bytes = start;
  }
  return file;
}

std::string line_label(std::string_view path, std::size_t line_number) {
  return "'" + std::string(path) + "' line " + std::to_string(line_number);
}

}  // namespace vemt_cli
