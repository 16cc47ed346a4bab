// The module's build fingerprint in the vemt command's JSON output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vemt_host/module_check.hpp"

namespace vemt_cli {

// The fingerprint of the module file at `path` as a JSON object of its keys, or null when the
// file carries no build note or its note cannot be read (`vemt check` names that problem).
std::string build_json(std::string_view path);

// `object` (one JSON object) with a "build" member holding `build` appended.
std::string with_build_member(std::string object, std::string_view build);

// `object` with `"unchecked":true` appended when the module was loaded with --unchecked; as it
// was otherwise.
std::string with_unchecked_member(std::string object, bool unchecked);

}  // namespace vemt_cli
