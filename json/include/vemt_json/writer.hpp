// Writing JSON text, for hosts and tools.
#pragma once

#include <string>
#include <string_view>

#include "vemt_json/value.hpp"

namespace vemt_json {

// Appends `value` as compact JSON; doubles in their shortest round-trip form.
void append_json(std::string& out, const Value& value);
// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vemt_json
