// The public JSON conformance suite: y_ files must be read, n_ files refused, i_ files may go
// either way but must neither crash nor leak. A reader of objects only reads the y_ files with
// an object at the top level as they stand, and every other text as the value of a member.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "vemt_json/reader.hpp"

namespace vemt_json {
namespace {

namespace fs = std::filesystem;

// Feeds the files of a JSON test suite to `parse_object` and checks acceptance, refusal or the
// resulting value. `SetUp` finds the suite through an environment variable and skips the test if
// it is absent, so the other methods may rely on `suite_`. `files` picks texts by name prefix,
// `read_file` loads their bytes, and `wrapped` makes a text the value of a member so that a reader
// of objects can take it.
class Conformance : public testing::Test {
 protected:
  void SetUp() override {
    const char* shared = std::getenv("VEMT_SHARED_DIR");
    if (shared == nullptr) GTEST_SKIP() << "VEMT_SHARED_DIR is not set: no conformance data";
    suite_ = fs::path(shared) / "data" / "JSONTestSuite";
    if (!fs::is_directory(suite_ / "test_parsing")) {
      GTEST_SKIP() << "conformance data absent: " << suite_ / "test_parsing";
    }
  }

  std::vector<fs::path> files(std::string_view prefix, std::string_view dir = "test_parsing") {
    std::vector<fs::path> found;
    // The iterator throws if the directory does not exist; `SetUp` has checked only test_parsing.
    for (const auto& entry : fs::directory_iterator(suite_ / dir)) {
      if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting keeps the order of failures the same between
    // runs.
    std::sort(found.begin(), found.end());
    return found;
  }

  std::set<std::string> top_level_objects() {
    // A list that cannot be opened gives an empty set, which the caller's check of the count then
    // catches.
    std::ifstream list(suite_ / "top_level_object_y.txt");
    std::set<std::string> names;
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) names.insert(line);
    }
    return names;
  }

  fs::path suite_;
};

std::string read_file(const fs::path& path) {
  // Binary mode and a raw character iterator keep each byte, including line ends and invalid
  // UTF-8, which the texts may be testing.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string wrapped(const std::string& text) {
  return "{\"v\": " + text + "}";
}

TEST_F(Conformance, AcceptsEveryValidText) {
  const std::set<std::string> objects = top_level_objects();
  ASSERT_EQ(objects.size(), 12u);
  const std::vector<fs::path> valid = files("y_");
  // The exact count guards against an incomplete suite, where the loop would pass with little or
  // nothing tested.
  ASSERT_EQ(valid.size(), 95u);
  for (const fs::path& path : valid) {
    const std::string text = read_file(path);
    const std::string name = path.filename().string();
    if (objects.contains(name)) {
      const ParseResult result = parse_object(text);
      // The message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result.ok()) << name << ": " << result.error().to_string();
    } else {
      const ParseResult raw = parse_object(text);
      ASSERT_FALSE(raw.ok()) << name;
      // The code must say that the type is wrong, not the syntax: the text is valid JSON that
      // merely is not an object.
      EXPECT_EQ(raw.error().code, ErrorCode::invalid_type) << name;
      const ParseResult member = parse_object(wrapped(text));
      EXPECT_TRUE(member.ok()) << name << ": " << member.error().to_string();
    }
  }
}

TEST_F(Conformance, RefusesEveryInvalidText) {
  const std::vector<fs::path> invalid = files("n_");
  ASSERT_EQ(invalid.size(), 188u);
  for (const fs::path& path : invalid) {
    const std::string text = read_file(path);
    EXPECT_FALSE(parse_object(text).ok()) << path.filename();
    // Refusal on its own could be due just to a missing top-level object, so the text must fail as
    // a member value too.
    EXPECT_FALSE(parse_object(wrapped(text)).ok()) << path.filename() << " as a member";
  }
}

TEST_F(Conformance, ImplementationDefinedTextsAreReadOrRefusedCleanly) {
  const std::vector<fs::path> undecided = files("i_");
  ASSERT_EQ(undecided.size(), 35u);
  for (const fs::path& path : undecided) {
    const std::string text = read_file(path);
    for (const std::string& candidate : {text, wrapped(text)}) {
      const ParseResult result = parse_object(candidate);
      // Either result passes, but a refusal has to explain itself.
      if (!result.ok()) EXPECT_FALSE(result.error().message.empty()) << path.filename();
    }
  }
}

// The values a standard parser gives the texts whose reading parsers disagree on.
TEST_F(Conformance, TransformsAsAStandardParser) {
  // Returns a copy, since the parse result ends with the lambda. A refused text is recorded as a
  // failure and yields a default value, so the remaining checks still run.
  auto member = [&](const char* file) {
    ParseResult result = parse_object(wrapped(read_file(suite_ / "test_transform" / file)));
    EXPECT_TRUE(result.ok()) << file;
    return result.ok() ? result.value().begin()->value : Value();
  };
  // These files hold their value inside an array, so the first element is the one compared.
  auto first = [&](const char* file) {
    const Value array = member(file);
    return array.as_array() != nullptr ? array.as_array()->at(0) : Value();
  };
  EXPECT_EQ(first("number_-9223372036854775808.json"), Value(INT64_MIN));
  // One below the smallest signed 64-bit integer no longer fits, so it becomes the nearest double,
  // −2^63.
  EXPECT_EQ(first("number_-9223372036854775809.json"), Value(-9223372036854775808.0));
  // A fraction makes the number a double even when its value is whole.
  EXPECT_EQ(first("number_1.0.json"), Value(1.0));
  EXPECT_EQ(first("number_1.000000000000000005.json"), Value(1.0));
  EXPECT_EQ(first("number_1000000000000000.json"), Value(std::uint64_t{1000000000000000}));
  EXPECT_EQ(first("number_10000000000000000999.json"), Value(std::uint64_t{10000000000000000999u}));
  // Too small a number becomes zero and is not an error.
  EXPECT_EQ(first("number_1e-999.json"), Value(0.0));
  EXPECT_EQ(first("number_1e6.json"), Value(1e6));
  // Nonnegative integers are read as unsigned even where they would fit the signed type.
  EXPECT_EQ(first("number_9223372036854775807.json"), Value(std::uint64_t{INT64_MAX}));
  EXPECT_EQ(first("number_9223372036854775808.json"), Value(std::uint64_t{1} << 63));
  EXPECT_EQ(first("string_with_escaped_NULL.json"), Value(std::string("A\0B", 3)));

  const Value different = member("object_same_key_different_values.json");
  // Of two members with the same key, the later one counts.
  EXPECT_EQ(different, Value(Object::from_members({{"a", Value(std::uint64_t{2})}})));
  const Value unclear = member("object_same_key_unclear_values.json");
  ASSERT_EQ(unclear.as_object()->size(), 1u);
  // Equality cannot tell −0.0 from 0.0, so the sign bit is checked; the value must be a double, as
  // an integer has no negative zero.
  EXPECT_TRUE(std::signbit(*unclear.as_object()->find("a")->as_f64()));
  // Keys that differ only in Unicode normalization stay separate, as they are compared without
  // normalizing.
  EXPECT_EQ(member("object_key_nfc_nfd.json").as_object()->size(), 2u);

  for (const fs::path& path : files("string_", "test_transform")) {
    // This one is valid and its value was checked above; the other string texts must be refused,
    // not repaired.
    if (path.filename() == "string_with_escaped_NULL.json") continue;
    EXPECT_FALSE(parse_object(wrapped(read_file(path))).ok()) << path.filename();
  }
}

}  // namespace
}  // namespace vemt_json
