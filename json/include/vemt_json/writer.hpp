// Writing JSON text, for hosts and tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vemt_json/value.hpp"

namespace vemt_json {

// Appends `value` as compact JSON; doubles in their shortest round-trip form.
void append_json(std::string& out, const Value& value);
// Appends `text`, any bytes, as a JSON string literal, quotes included, that is valid UTF-8 and
// safe to show on a terminal: every control character (C0, DEL and C1) is a \u escape, and
// each byte outside a well-formed UTF-8 sequence is replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// The length of the well-formed UTF-8 sequence of two to four bytes that starts `text`, or 0
// when there is none there (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text);

}  // namespace vemt_json
