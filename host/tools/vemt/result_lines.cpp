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

ResultsFile read_results(std::string_view path, std::uint64_t max_bytes) {
  return take_value(
      vemt_host::parse_results(path, read_file(path, InputFile::kResults, max_bytes)));
}

ResultsFile read_described_results(std::string_view path, std::string_view command,
                                   std::uint64_t max_bytes) {
  ResultsFile file = read_results(path, max_bytes);
  if (!file.description) {
    throw InputError("'" + std::string(path) + "' does not describe its batch (it was written " +
                     "by an older vemt): 'vemt " + std::string(command) +
                     "' needs the description that 'vemt batch' writes as the first line");
  }
  if (file.cut_short) {
    throw InputError(line_label(path, file.next_line_number()) +
                     " is cut short (no line feed at its end)");
  }
  return file;
}

}  // namespace vemt_cli
