/*
 * Turns arbitrary bytes into text that is valid UTF-8 without control characters, line feed and
 * tab included. Backslashes are doubled, so an escape can be told from the same characters in the
 * input.
 */
#include "vemt_host/printable_text.hpp"

#include <cstddef>

#include "vemt_json/writer.hpp"

namespace vemt_host {
namespace {

void append_byte_escape(std::string& out, unsigned char byte) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  out.append("\\x");
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0xF]);
}

}  // namespace

std::string printable_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte == '\\') {
      out.append("\\\\");
      ++at;
    } else if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        append_byte_escape(out, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++at;
    } else if (const std::size_t length = vemt_json::utf8_sequence_length(bytes.substr(at));
               length == 0) {
      append_byte_escape(out, byte);
      // Only one byte is consumed, so a valid character right after a stray byte is still
      // recognised.
      ++at;
    } else if (byte == 0xC2 && static_cast<unsigned char>(bytes[at + 1]) < 0xA0) {
      // 0xC2 0x80 to 0xC2 0x9F encode the C1 control characters, which are valid UTF-8 but not
      // printable. The nonzero length guarantees that the second byte exists.
      append_byte_escape(out, byte);
      append_byte_escape(out, static_cast<unsigned char>(bytes[at + 1]));
      at += 2;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace vemt_host
