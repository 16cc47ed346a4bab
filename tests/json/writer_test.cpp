/*
 * Checks the text that append_json and append_json_string produce, both against exact expected
 * output and by giving it back to parse_object. The exact texts pin the escapes and number
 * formats, while reading back shows that the reader accepts what the writer emits.
 */
#include "vemt_json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "vemt_json/reader.hpp"

namespace vemt_json {
namespace {

std::string to_json(const Value& value) {
  std::string out;
  append_json(out, value);
  return out;
}

TEST(Writer, WritesEveryKindCompactly) {
  const Value value(Object::from_members({
      {"n", Value(nullptr)},
      {"b", Value(Array{Value(true), Value(false)})},
      {"u", Value(std::numeric_limits<std::uint64_t>::max())},
      {"i", Value(std::numeric_limits<std::int64_t>::min())},
      {"d", Value(Array{Value(0.1), Value(1e300), Value(-2.0), Value(-0.0), Value(5e-324)})},
      {"x", Value(Array{Value(std::numeric_limits<double>::infinity()),
                        Value(std::numeric_limits<double>::quiet_NaN())})},
      {"s", Value(std::string("q\"b\\c\n\x01\x1F\x7F\xC3\xA9"))},
      {"o", Value(Object{})},
  }));
  EXPECT_EQ(to_json(value),
            "{\"b\":[true,false],\"d\":[0.1,1e+300,-2.0,-0.0,5e-324],"
            "\"i\":-9223372036854775808,\"n\":null,\"o\":{},"
            "\"s\":\"q\\\"b\\\\c\\u000a\\u0001\\u001f\\u007f\xC3\xA9\","
            "\"u\":18446744073709551615,\"x\":[null,null]}");
}

TEST(Writer, OutputReadsBackEqual) {
  const std::string text =
      R"({"a":[1,-1,0.5,-0.0,1.0,1e+300,"x\u0000y"],"b":{"c":null,"d":[[],{}]},"e":"\u00e9"})";
  const ParseResult first = parse_object(text);
  ASSERT_TRUE(first.ok());
  const std::string written = to_json(Value(first.value()));
  const ParseResult second = parse_object(written);
  ASSERT_TRUE(second.ok()) << written;
  EXPECT_EQ(second.value(), first.value());
}

struct TextCase {
  const char* name;
  std::string bytes;
  std::string json;
};

// Any bytes come out as valid UTF-8 that a terminal shows as text: control characters
// escaped, each byte outside a well-formed sequence replaced by U+FFFD.
TEST(Writer, WritesAnyBytesAsValidTerminalSafeJson) {
  // The bytes of the C1 case are split into two literals because \x9B31 would take the digits 3
  // and 1 into the hex escape.
  const TextCase cases[] = {
      {"nul and esc", std::string("a\0b\x1B[2J", 7), "\"a\\u0000b\\u001b[2J\""},
      {"c1 control",
       "\xC2\x9B"
       "31m",
       "\"\\u009b31m\""},
      {"latin small e acute stays", "\xC3\xA9", "\"\xC3\xA9\""},
      {"four-byte sequence stays", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"lone continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"truncated sequence", "\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const TextCase& text_case : cases) {
    std::string out;
    append_json_string(out, text_case.bytes);
    EXPECT_EQ(out, text_case.json) << text_case.name;
    // The reader takes only an object at the top level, so the string is wrapped as a member.
    EXPECT_TRUE(parse_object("{\"k\":" + out + "}").ok()) << text_case.name;
  }
}

}  // namespace
}  // namespace vemt_json
