/*
 * Builds pieces of JSON text by plain string work: a module's build fingerprint as an object, and
 * extra members put into an object that is already finished.
 */
#include "build_report.hpp"

#include "vemt_host/elf_file.hpp"
#include "vemt_json/writer.hpp"

namespace vemt_cli {

std::string build_json(std::string_view path) {
  vemt::Result<vemt_host::ElfFile> file = vemt_host::ElfFile::open(path);
  if (!file) return "null";
  vemt::Result<std::optional<vemt_host::BuildFingerprint>> build =
      vemt_host::read_build_fingerprint(file.value());
  if (!build || !build.value()) return "null";
  std::string out = "{";
  for (const auto& [key, value] : build.value()->entries) {
    if (out.size() > 1) out += ",";
    vemt_json::append_json_string(out, key);
    out += ":";
    vemt_json::append_json_string(out, value);
  }
  return out + "}";
}

// Swaps the last character for the new member, so `object` must end exactly in its brace and
// already hold a member: {"a":1} with null becomes {"a":1,"build":null}. `build` goes in unescaped
// and must be JSON itself.
std::string with_build_member(std::string object, std::string_view build) {
  object.pop_back();  // the closing brace
  object += ",\"build\":";
  object += build;
  return object + "}";
}

std::string with_unchecked_member(std::string object, bool unchecked) {
  if (!unchecked) return object;
  object.pop_back();  // the closing brace
  return object + ",\"unchecked\":true}";
}

}  // namespace vemt_cli
