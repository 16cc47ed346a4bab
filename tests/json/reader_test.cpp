/*
 * Feeds JSON texts to parse_object and checks either the refusal, with its code, message and
 * position, or the Object that was built. Refusals are driven by the kRefusals table; the
 * accepting tests mostly go through parse_ok, which reports a failed parse and hands back an empty
 * object. Single values are tested as the member of a small object, because the reader refuses any
 * other top level. Depth and size tests build their texts in loops, and one test covers copying,
 * moving and equality of Value.
 */
#include "vemt_json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vemt_json {
namespace {

// Positions count bytes, not characters. In {"a":1,} the closing brace is the eighth byte, so the
// trailing comma is reported at column 8, on the brace and not on the comma.
struct Refusal {
  const char* text;
  ErrorCode code;
  const char* message;
  std::size_t line;
  std::size_t column;
};

// Each refused text with the diagnostic, line and column (of the byte where reading stopped;
// at the end of the text, of the last byte on its line).
const Refusal kRefusals[] = {
    {"", ErrorCode::eof_while_parsing_value, "EOF while parsing a value", 1, 0},
    {" \t\r\n  ", ErrorCode::eof_while_parsing_value, "EOF while parsing a value", 2, 2},
    {"null", ErrorCode::invalid_type, "invalid type: null, expected a map", 1, 4},
    {"true", ErrorCode::invalid_type, "invalid type: boolean `true`, expected a map", 1, 4},
    {" false", ErrorCode::invalid_type, "invalid type: boolean `false`, expected a map", 1, 6},
    {"5", ErrorCode::invalid_type, "invalid type: integer `5`, expected a map", 1, 1},
    {"-12 ", ErrorCode::invalid_type, "invalid type: integer `-12`, expected a map", 1, 3},
    {"1.5", ErrorCode::invalid_type, "invalid type: floating point `1.5`, expected a map", 1, 3},
    {"\"abc\"", ErrorCode::invalid_type, "invalid type: string \"abc\", expected a map", 1, 5},
    {"[1, 2]", ErrorCode::invalid_type, "invalid type: sequence, expected a map", 1, 1},
    {"[", ErrorCode::invalid_type, "invalid type: sequence, expected a map", 1, 1},
    {"\"ab", ErrorCode::eof_while_parsing_string, "EOF while parsing a string", 1, 3},
    {"x", ErrorCode::expected_value, "expected value", 1, 1},
    {"\xEF\xBB\xBF{}", ErrorCode::expected_value, "expected value", 1, 1},
    {"{\"a\":1,}", ErrorCode::trailing_comma, "trailing comma", 1, 8},
    {"{\"a\":[1,]}", ErrorCode::trailing_comma, "trailing comma", 1, 9},
    {"{1:2}", ErrorCode::key_must_be_a_string, "key must be a string", 1, 2},
    {"{,}", ErrorCode::key_must_be_a_string, "key must be a string", 1, 2},
    {"{} x", ErrorCode::trailing_characters, "trailing characters", 1, 4},
    {"{}\n\n  }", ErrorCode::trailing_characters, "trailing characters", 3, 3},
    {"{\"a\":1}}", ErrorCode::trailing_characters, "trailing characters", 1, 8},
    {"{", ErrorCode::eof_while_parsing_object, "EOF while parsing an object", 1, 1},
    {"{\"a\"", ErrorCode::eof_while_parsing_object, "EOF while parsing an object", 1, 4},
    {"{\"a\":1,", ErrorCode::eof_while_parsing_object, "EOF while parsing an object", 1, 7},
    {"{\"a\":", ErrorCode::eof_while_parsing_value, "EOF while parsing a value", 1, 5},
    {"{\"a\":[", ErrorCode::eof_while_parsing_list, "EOF while parsing a list", 1, 6},
    {"{\"a\":[1,", ErrorCode::eof_while_parsing_list, "EOF while parsing a list", 1, 8},
    {"{\"a\":\"xy", ErrorCode::eof_while_parsing_string, "EOF while parsing a string", 1, 8},
    {"{\"a\" 1}", ErrorCode::expected_colon, "expected `:`", 1, 6},
    {"{\"a\":1 \"b\":2}", ErrorCode::expected_object_comma, "expected `,` or `}`", 1, 8},
    {"{\"a\":[1 2]}", ErrorCode::expected_list_comma, "expected `,` or `]`", 1, 9},
    {"{\"a\":[1}", ErrorCode::expected_list_comma, "expected `,` or `]`", 1, 8},
    {"{\"a\":tru}", ErrorCode::invalid_literal,
     "invalid literal (expected `true`, `false` or `null`)", 1, 9},
    {"{\"a\":nul", ErrorCode::eof_while_parsing_value, "EOF while parsing a value", 1, 8},
    {"{\"a\":\"\\x\"}", ErrorCode::invalid_escape, "invalid escape", 1, 8},
    {"{\"\\u12\"}", ErrorCode::invalid_escape, "invalid escape", 1, 7},
    {"{\"a\":\"\\ud800\"}", ErrorCode::lone_leading_surrogate,
     "lone leading surrogate in hex escape", 1, 13},
    {"{\"a\":\"\\ud800\\u0041\"}", ErrorCode::lone_leading_surrogate,
     "lone leading surrogate in hex escape", 1, 18},
    {"{\"a\":\"\\udc00\"}", ErrorCode::lone_trailing_surrogate,
     "lone trailing surrogate in hex escape", 1, 12},
    {"{\"a\":\"\t\"}", ErrorCode::control_character,
     "control character (\\u0000-\\u001F) found while parsing a string", 1, 7},
    {"{\"a\n\":1}", ErrorCode::control_character,
     "control character (\\u0000-\\u001F) found while parsing a string", 1, 4},
    {"{\"a\":\"\xFF\"}", ErrorCode::invalid_unicode, "invalid unicode code point", 1, 7},
    {"{\"a\":\"\xC0\xAF\"}", ErrorCode::invalid_unicode, "invalid unicode code point", 1, 7},
    {"{\"a\":\"\xED\xA0\x80\"}", ErrorCode::invalid_unicode, "invalid unicode code point", 1, 8},
    {"{\"a\":\"\xF4\x90\x80\x80\"}", ErrorCode::invalid_unicode, "invalid unicode code point", 1,
     8},
    {"{\"a\":\"\xE2\x82\"}", ErrorCode::invalid_unicode, "invalid unicode code point", 1, 9},
    {"{\"a\":01}", ErrorCode::invalid_number, "invalid number", 1, 7},
    {"{\"a\":1.}", ErrorCode::invalid_number, "invalid number", 1, 8},
    {"{\"a\":1e}", ErrorCode::invalid_number, "invalid number", 1, 8},
    {"{\"a\":1e+}", ErrorCode::invalid_number, "invalid number", 1, 9},
    {"{\"a\":-}", ErrorCode::invalid_number, "invalid number", 1, 7},
    {"{\"a\":-01}", ErrorCode::invalid_number, "invalid number", 1, 8},
    {"-", ErrorCode::invalid_number, "invalid number", 1, 1},
    {"{\"a\":+1}", ErrorCode::expected_value, "expected value", 1, 6},
    {"{\"a\":.5}", ErrorCode::expected_value, "expected value", 1, 6},
    {"{\"a\":1e400}", ErrorCode::number_out_of_range, "number out of range", 1, 10},
    {"{\"a\":-1e400}", ErrorCode::number_out_of_range, "number out of range", 1, 11},
    {"{\n  \"a\": 1,\n  \"b\" 2\n}", ErrorCode::expected_colon, "expected `:`", 3, 7},
    {"{\n  \"a\": [\n", ErrorCode::eof_while_parsing_list, "EOF while parsing a list", 3, 0},
};

TEST(Reader, RefusesWithDiagnosticLineAndColumn) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(testing::Message() << "text: " << testing::PrintToString(std::string(r.text)));
    const ParseResult result = parse_object(r.text);
    // An accepted text has no error to inspect, so it ends the whole test and leaves later entries
    // untried; the EXPECT checks below let the loop go on.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, r.code);
    EXPECT_EQ(result.error().message, r.message);
    EXPECT_EQ(result.error().line, r.line);
    EXPECT_EQ(result.error().column, r.column);
  }
}

TEST(Reader, ErrorTextNamesLineAndColumn) {
  const ParseResult result = parse_object("{\"a\":1,}");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "trailing comma at line 1 column 8");
}

TEST(Reader, AcceptsWhitespaceAroundTheObjectOnly) {
  for (const char* text : {"{}", " \t\r\n{}\n", "{ }", "{\"a\" : 1 , \"b\":[ ] }"}) {
    EXPECT_TRUE(parse_object(text).ok()) << text;
  }
  // Form feed and vertical tab are no JSON whitespace.
  EXPECT_EQ(parse_object("\f{}").error().code, ErrorCode::expected_value);
  // The code depends on where the byte stands: before the object a value is expected, after it the
  // document is already complete.
  EXPECT_EQ(parse_object("{}\v").error().code, ErrorCode::trailing_characters);
}

// Uses EXPECT because the ASSERT macros return without a value and would not compile in a function
// that returns an Object. After a failure the caller therefore goes on with an empty object.
Object parse_ok(std::string_view text) {
  ParseResult result = parse_object(text);
  EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error().to_string());
  return result.ok() ? std::move(result).value() : Object{};
}

// The reference points into `object`, so the caller keeps that object in a variable. The size
// check does not stop on failure, so the object must not be empty.
const Value& only_value(const Object& object) {
  EXPECT_EQ(object.size(), 1u);
  return object.begin()->value;
}

TEST(Reader, BuildsNestedValues) {
  const Object object = parse_ok(R"({"n":null,"t":true,"f":false,"u":7,"i":-7,"d":0.5,"s":"x",)"
                                 R"("a":[1,[],{}],"o":{"k":[null]}})");
  // Listed in text order, not key order; the comparison holds because from_members and the reader
  // both arrange members by key. Number types must match too: 7 is read as unsigned, -7 as signed.
  const Object expected = Object::from_members({
      {"n", Value(nullptr)},
      {"t", Value(true)},
      {"f", Value(false)},
      {"u", Value(std::uint64_t{7})},
      {"i", Value(std::int64_t{-7})},
      {"d", Value(0.5)},
      {"s", Value(std::string("x"))},
      {"a", Value(Array{Value(std::uint64_t{1}), Value(Array{}), Value(Object{})})},
      {"o", Value(Object::from_members({{"k", Value(Array{Value(nullptr)})}}))},
  });
  EXPECT_EQ(object, expected);
  ASSERT_NE(object.find("o"), nullptr);
  ASSERT_NE(object.find("o")->as_object(), nullptr);
  EXPECT_TRUE(object.find("o")->as_object()->find("k")->as_array()->at(0).is_null());
  EXPECT_EQ(object.find("missing"), nullptr);
  EXPECT_EQ(object.find(""), nullptr);
}

TEST(Value, CopiesAndAssignsEveryKind) {
  const Object original = parse_ok(
      R"({"n":null,"b":true,"u":1,"i":-1,"d":2.5,"s":"a string longer than fifteen bytes",)"
      R"("a":[1,"x",[2],{"k":"v"}],"o":{"p":{"q":[]}}})");
  const Value whole(original);
  Value copy = whole;
  EXPECT_EQ(copy, whole);
  for (const Member& m : original) {
    // Starts as a string, so that assigning a member of another kind has to replace the kind as
    // well as the content.
    Value slot(std::string("replaced"));
    slot = m.value;
    EXPECT_EQ(slot, m.value) << m.key;
    Value moved(std::move(slot));
    EXPECT_EQ(moved, m.value) << m.key;
    slot = std::move(moved);
    EXPECT_EQ(slot, m.value) << m.key;
  }
  Value& same = copy;
  copy = same;  // self-assignment keeps the value
  EXPECT_EQ(copy, whole);
  // Equality looks at the kind as well as the number.
  EXPECT_NE(Value(std::uint64_t{1}), Value(std::int64_t{1}));
  EXPECT_NE(Value(std::string("a")), Value(std::string("b")));
  // A pointer converts to bool by a built-in conversion, which overload resolution prefers to
  // building a std::string, so without a fitting constructor a literal could be stored as a
  // boolean.
  EXPECT_EQ(Value("literal").kind(), Kind::string);
}

// Key b occurs with 1, 4 and 8 and keeps 8. Bytes compare as unsigned values: A is 0x41, a is
// 0x61, and the accented key begins with 0xC3, which as a signed char would be negative and sort
// first.
TEST(Reader, OrdersKeysByBytesAndKeepsTheLaterOfEqualKeys) {
  const Object object =
      parse_ok("{\"b\":1,\"\xC3\xA9\":2,\"a\":3,\"b\":4,\"\":5,\"A\":6,\"a\\u0000\":7,\"b\":8}");
  std::vector<std::string> keys;
  for (const Member& m : object) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "A", "a", std::string("a\0", 2), "b", "\xC3\xA9"}));
  EXPECT_EQ(*object.find("b")->as_u64(), 8u);
  // The explicit length keeps the zero byte in the key; a plain literal would end before it and
  // find the member a, whose value is 3.
  EXPECT_EQ(*object.find(std::string_view("a\0", 2))->as_u64(), 7u);
}

TEST(Reader, LargeObjectIsSortedAndDeduplicated) {
  // More members than the small-object sort handles, in descending order, each key twice.
  std::string text = "{";
  // Round 0 gives key1000 to key1099 the values 0 to 99, round 1 gives the same keys 1000 to 1099.
  // The later ones must win, so each surviving value equals the number in its key.
  for (int round = 0; round < 2; ++round) {
    for (int k = 99; k >= 0; --k) {
      // Adding 1000 keeps each number at four digits, so byte order and numeric order agree;
      // otherwise key10 would sort before key9.
      text += "\"key" + std::to_string(1000 + k) + "\":" + std::to_string(round * 1000 + k) + ",";
    }
  }
  text.back() = '}';
  const Object object = parse_ok(text);
  ASSERT_EQ(object.size(), 100u);
  std::uint64_t expected = 1000;
  for (const Member& m : object) {
    EXPECT_EQ(m.key, "key" + std::to_string(expected));
    EXPECT_EQ(*m.value.as_u64(), expected);
    ++expected;
  }
}

TEST(Reader, FromMembersOrdersAndKeepsTheLaterOfEqualKeys) {
  const Object object = Object::from_members(
      {{"z", Value(true)}, {"m", Value(std::uint64_t{1})}, {"z", Value(false)}});
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(object.begin()->key, "m");
  EXPECT_FALSE(*object.find("z")->as_bool());
}

// The kind follows from spelling and range. A plain integer up to 2^64-1 is unsigned, a negative
// one down to -2^63 is signed, and one step beyond either limit becomes floating. A fraction or
// exponent makes a number floating even when its value is whole, as in 1e2; -0 is floating because
// an integer cannot carry the sign of zero.
TEST(Reader, ClassifiesNumbersLikeAStandardParser) {
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"0", Kind::unsigned_integer},
      {"18446744073709551615", Kind::unsigned_integer},
      {"18446744073709551616", Kind::floating},
      {"100000000000000000000", Kind::floating},
      {"-1", Kind::signed_integer},
      {"-9223372036854775808", Kind::signed_integer},
      {"-9223372036854775809", Kind::floating},
      {"-0", Kind::floating},
      {"1.0", Kind::floating},
      {"1e2", Kind::floating},
      {"0e0", Kind::floating},
  };
  for (const Case& c : cases) {
    const Object object = parse_ok(std::string("{\"v\":") + c.text + "}");
    EXPECT_EQ(only_value(object).kind(), c.kind) << c.text;
  }
  const Object object =
      parse_ok(R"({"a":18446744073709551615,"b":-9223372036854775808,"c":18446744073709551616,)"
               R"("d":-0,"e":1E+2,"f":-2.5e-3,"g":1e-400})");
  EXPECT_EQ(*object.find("a")->as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*object.find("b")->as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*object.find("c")->as_f64(), 18446744073709551616.0);
  EXPECT_EQ(*object.find("d")->as_f64(), 0.0);
  // -0.0 compares equal to 0.0, so the line above would pass without the minus; the sign bit shows
  // that it survived.
  EXPECT_TRUE(std::signbit(*object.find("d")->as_f64()));
  EXPECT_EQ(*object.find("e")->as_f64(), 100.0);
  EXPECT_EQ(*object.find("f")->as_f64(), -2.5e-3);
  // Too small for a double, this number becomes zero and is accepted, whereas 1e400 is refused as
  // out of range.
  EXPECT_EQ(*object.find("g")->as_f64(), 0.0);
}

TEST(Reader, DecodesStrings) {
  struct Case {
    const char* json;
    // A std::string with its own length, because one expected text has a zero byte as the fifth of
    // its 12 bytes.
    std::string decoded;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain text longer than the short-string buffer")",
       "plain text longer than the short-string buffer"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00 after the pair")", "\xF0\x9F\x98\x80 after the pair"},
      {R"("nul \u0000 inside")", std::string("nul \0 inside", 12)},
      {"\"raw \xE4\xB8\x80 \xF0\x9F\x98\x80 \x7F\"", "raw \xE4\xB8\x80 \xF0\x9F\x98\x80 \x7F"},
      {R"("escape at the end of a long run of plain bytes\n")",
       "escape at the end of a long run of plain bytes\n"},
  };
  for (const Case& c : cases) {
    const Object object = parse_ok(std::string("{\"v\":") + c.json + "}");
    ASSERT_NE(only_value(object).as_string(), nullptr) << c.json;
    EXPECT_EQ(*only_value(object).as_string(), c.decoded) << c.json;
  }
}

// Puts `levels` copies of `open` before `inner` and as many of `close` after it: 2 levels of
// brackets around an empty inner give [[]]. An inner {} adds a level of its own.
std::string nested(std::size_t levels, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(Reader, AcceptsLevel127AndRefusesLevel128) {
  // Objects only, and an outer object around arrays: 127 levels in all.
  EXPECT_TRUE(parse_object(nested(126, "{\"a\":", "{}", "}")).ok());
  // The outer object is level 1 and the 126 arrays bring the count to 127.
  EXPECT_TRUE(parse_object("{\"a\":" + nested(126, "[", "", "]") + "}").ok());

  const ParseResult objects = parse_object(nested(127, "{\"a\":", "{}", "}"));
  ASSERT_FALSE(objects.ok());
  EXPECT_EQ(objects.error().message, "recursion limit exceeded");
  // Each opening {"a": takes 5 bytes, so the brace that opens level 128 is byte 127 * 5 + 1 = 636,
  // and the error sits on it.
  EXPECT_EQ(objects.error().column, 127u * 5 + 1);

  const ParseResult arrays = parse_object("{\"a\":" + nested(127, "[", "", "]") + "}");
  ASSERT_FALSE(arrays.ok());
  EXPECT_EQ(arrays.error().code, ErrorCode::recursion_limit_exceeded);
  // The outer {"a": is level 1 and fills 5 bytes, so the 127th bracket, byte 132, opens level 128.
  EXPECT_EQ(arrays.error().column, 5u + 127);
}

TEST(Reader, HugeNestingIsRefusedWithoutExhaustingTheStack) {
  constexpr std::size_t kTenMegabytes = 10 * 1000 * 1000;
  std::string objects;
  while (objects.size() < kTenMegabytes) objects += "{\"a\":";
  // None of these objects is closed, so getting the depth error instead of an end-of-text error
  // shows that the limit is applied on the way down.
  EXPECT_EQ(parse_object(objects).error().message, "recursion limit exceeded");

  const std::string arrays = "{\"a\":" + std::string(kTenMegabytes, '[');
  EXPECT_EQ(parse_object(arrays).error().message, "recursion limit exceeded");

  // At the top level an array is refused before its depth matters.
  EXPECT_EQ(parse_object(std::string(kTenMegabytes, '[')).error().message,
            "invalid type: sequence, expected a map");
}

TEST(Reader, WideAndLongInputs) {
  // A long flat array and a long string with escapes, to cross the scratch and string paths.
  std::string text = "{\"a\":[";
  for (int i = 0; i < 100000; ++i) text += std::to_string(i) + ",";
  text.back() = ']';
  text += ",\"s\":\"";
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    // The text gets a backslash and an n, the expected string a real newline; the three-byte
    // character stands raw in both.
    text += "chunk\\n\xE4\xB8\x80";
    expected += "chunk\n\xE4\xB8\x80";
  }
  text += "\"}";
  const Object object = parse_ok(text);
  const Array& array = *object.find("a")->as_array();
  ASSERT_EQ(array.size(), 100000u);
  EXPECT_EQ(*array[99999].as_u64(), 99999u);
  EXPECT_EQ(*object.find("s")->as_string(), expected);
}

}  // namespace
}  // namespace vemt_json
