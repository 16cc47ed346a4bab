// Reading JSON text whose top level is one object.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "vemt_json/value.hpp"

namespace vemt_json {

// Why a text was refused. The first error found wins.
enum class ErrorCode {
  eof_while_parsing_value,   // the text ends where a value must start
  invalid_type,              // the top level is not an object
  expected_value,            // a character that can start no value where a value must start
  trailing_comma,            // a comma directly before a closing bracket or brace
  key_must_be_a_string,      // an object key that is not a string
  recursion_limit_exceeded,  // an array or object would open nesting level 128
  trailing_characters,       // anything but whitespace after the top-level object
  eof_while_parsing_object,  // the text ends inside an object
  eof_while_parsing_list,    // the text ends inside an array
  eof_while_parsing_string,  // the text ends inside a string
  expected_colon,            // a key not followed by `:`
  expected_object_comma,     // a member not followed by `,` or `}`
  expected_list_comma,       // an array element not followed by `,` or `]`
  invalid_literal,           // a misspelt `true`, `false` or `null`
  invalid_escape,            // a backslash escape that RFC 8259 does not define
  lone_leading_surrogate,    // a \u escape of a high surrogate without a low one after it
  lone_trailing_surrogate,   // a \u escape of a low surrogate without a high one before it
  control_character,         // a raw byte below 0x20 inside a string
  invalid_unicode,           // bytes in a string that are not well-formed UTF-8
  invalid_number,            // a number outside the RFC 8259 grammar
  number_out_of_range,       // a number too large in magnitude for a double
};

struct ParseError {
  ErrorCode code;
  std::string message;  // e.g. "trailing comma"
  std::size_t line;     // 1-based line where the reader stopped
  // 1-based byte column of the byte where the reader stopped; at the end of the text, that of
  // the last byte on the line (0 when the line is empty)
  std::size_t column;

  // "<message> at line <line> column <column>"
  std::string to_string() const;
};

class [[nodiscard]] ParseResult {
 public:
  ParseResult(Object object) : storage_(std::move(object)) {}
  ParseResult(ParseError error) : storage_(std::move(error)) {}

  bool ok() const noexcept { return storage_.index() == 0; }
  Object& value() & { return std::get<0>(storage_); }
  const Object& value() const& { return std::get<0>(storage_); }
  Object&& value() && { return std::get<0>(std::move(storage_)); }
  const ParseError& error() const& { return std::get<1>(storage_); }

 private:
  std::variant<Object, ParseError> storage_;
};

// Reads `text` as one JSON object with optional whitespace around it (RFC 8259 otherwise).
// At most 127 levels of nesting, the outer object included. The reader's working buffers are
// released before it returns.
ParseResult parse_object(std::string_view text);

}  // namespace vemt_json
