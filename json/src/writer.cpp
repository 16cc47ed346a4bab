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

// U+FFFD, which stands for each byte that is not part of a well-formed UTF-8 sequence.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

void append_unicode_escape(std::string& out, unsigned code_unit) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  out.append("\\u00");
  out.push_back(kHexDigits[code_unit >> 4]);
  out.push_back(kHexDigits[code_unit & 0xF]);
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
  out.push_back('"');
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '"' || byte == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(byte));
      ++at;
      continue;
    }
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        append_unicode_escape(out, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++at;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text.substr(at));
    if (length == 0) {
      out.append(kReplacementCharacter);
      ++at;
      continue;
    }
    // The C1 controls (U+0080 to U+009F), two bytes from C2 80 to C2 9F.
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (byte == 0xC2 && second < 0xA0) {
      append_unicode_escape(out, second);
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  out.push_back('"');
}

std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(0);
  std::size_t length = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace vemt_json
