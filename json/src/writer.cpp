// Compact JSON output. Host-side only: it formats doubles with std::to_chars, which a module
// may not carry, so this file is built into the plain library alone.
#include "vemt_json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace vemt_json {
namespace {

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Shortest text that reads back to the same double. An integral value keeps a ".0" so that
// it reads back as a floating-point number, not as an integer; infinities and NaN, which JSON
// cannot express, become null.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out.append(text);
  if (text.find_first_not_of("-0123456789") == std::string_view::npos) out.append(".0");
}

void append_array(std::string& out, const Array& array) {
  out.push_back('[');
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json(out, array[i]);
  }
  out.push_back(']');
}

void append_object(std::string& out, const Object& object) {
  out.push_back('{');
  bool first = true;
  for (const Member& member : object) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, member.key);
    out.push_back(':');
    append_json(out, member.value);
  }
  out.push_back('}');
}

}  // namespace

void append_json(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::null:
      out.append("null");
      return;
    case Kind::boolean:
      out.append(*value.as_bool() ? "true" : "false");
      return;
    case Kind::unsigned_integer:
      append_integer(out, *value.as_u64());
      return;
    case Kind::signed_integer:
      append_integer(out, *value.as_i64());
      return;
    case Kind::floating:
      append_double(out, *value.as_f64());
      return;
    case Kind::string:
      append_json_string(out, *value.as_string());
      return;
    case Kind::array:
      append_array(out, *value.as_array());
      return;
    case Kind::object:
      append_object(out, *value.as_object());
      return;
  }
}

void append_json_string(std::string& out, std::string_view text) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      out.append("\\u00");
      out.push_back(kHexDigits[byte >> 4]);
      out.push_back(kHexDigits[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace vemt_json
