/*
 * Turns parsed JSON values into knapsack records and writes a challenge back out as JSON text. A
 * record reader first takes the object and refuses unknown keys, then fetches its fields one by
 * one, passing each to a reader for its type; the list and table readers build on the integer
 * reader. A text naming the position travels down with these calls and grows by one index per
 * nesting level, so a field's error tells where it arose. The first error ends the reading, so no
 * half-filled record is returned. List lengths are not compared with num_items or with each other.
 */
#include "vemt_challenges/knapsack/json_form.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

#include "knapsack/json_kind.hpp"

namespace vemt_challenges::knapsack {

namespace {

using vemt_json::Value;

constexpr std::string_view kChallengeKind = "struct Challenge";
constexpr std::string_view kSolutionDataKind = "struct SolutionData";
constexpr std::string_view kTrackKind = "a string of the form 'key=value,key=value'";
// These names must agree with those challenge_from_json reads and challenge_to_json writes: a
// field read but not listed here would be refused as unknown. Their order is the one shown in the
// unknown-key message.
constexpr std::array<std::string_view, 6> kChallengeFields = {
    "seed", "num_items", "weights", "values", "interaction_values", "max_weight"};
constexpr std::array<std::string_view, 1> kSolutionDataFields = {"items"};

template <class Integer>
std::string decimal(Integer value) {
  // 24 characters hold any 64-bit integer: the longest, 18446744073709551615 and
  // -9223372036854775808, take 20 each. So to_chars cannot run out of room and its error code
  // needs no check.
  char digits[24];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// "<where>: <what>", the where naming the record and the position inside it.
vemt::Error located_error(const std::string& where, const std::string& what) {
  return vemt::Error::formatted(where + ": " + what);
}

// Has a branch for each integer type the readers below use; a further type needs its own phrase
// here.
template <class Integer>
constexpr std::string_view integer_kind() {
  if constexpr (std::is_same_v<Integer, std::uint8_t>) return "an integer from 0 to 255";
  if constexpr (std::is_same_v<Integer, std::uint32_t>) return "an unsigned 32-bit integer";
  if constexpr (std::is_same_v<Integer, std::int32_t>) return "a signed 32-bit integer";
  if constexpr (std::is_same_v<Integer, std::uint64_t>) return "an unsigned 64-bit integer";
}

// An integer of type `Integer`: a JSON integer within its range. Fractions are refused, also
// when they happen to be whole.
template <class Integer>
vemt::Result<Integer> read_integer(const Value& value, const std::string& where) {
  using Limits = std::numeric_limits<Integer>;
  // The comparison is made in 64 bits, before narrowing. For a byte, 255 passes and 256 is
  // refused; a cast made first would turn 256 into 0.
  if (const std::uint64_t* u = value.as_u64()) {
    if (*u <= static_cast<std::uint64_t>(Limits::max())) return static_cast<Integer>(*u);
    return located_error(
        where, decimal(*u) + " is out of range for " + std::string(integer_kind<Integer>()));
  }
  if (const std::int64_t* i = value.as_i64()) {  // always negative
    // For an unsigned target this test is compiled out and every negative number falls through to
    // the range error. For a signed 32-bit target -2147483648 passes and -2147483649 does not.
    if constexpr (Limits::is_signed) {
      if (*i >= static_cast<std::int64_t>(Limits::min())) return static_cast<Integer>(*i);
    }
    return located_error(
        where, decimal(*i) + " is out of range for " + std::string(integer_kind<Integer>()));
  }
  return located_error(where, internal::expected_found(integer_kind<Integer>(), value));
}

// A JSON array whose every element `read_element` accepts.
template <class T, class ReadElement>
vemt::Result<std::vector<T>> read_list(const Value& value, const std::string& where,
                                       std::string_view element_kind, ReadElement read_element) {
  const vemt_json::Array* array = value.as_array();
  if (!array) {
    return located_error(
        where, internal::expected_found("an array of " + std::string(element_kind), value));
  }
  std::vector<T> list;
  list.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    // The index is appended to the position, and nested lists append again: a bad entry in row 2,
    // column 5 of the table is reported at "struct Challenge, field interaction_values[2][5]".
    vemt::Result<T> element = read_element((*array)[i], where + "[" + decimal(i) + "]");
    if (!element) return std::move(element).error();
    list.push_back(std::move(element).value());
  }
  return list;
}

template <class Integer>
vemt::Result<std::vector<Integer>> read_integer_list(const Value& value, const std::string& where) {
  return read_list<Integer>(value, where, integer_kind<Integer>(), read_integer<Integer>);
}

// Rows may differ in length here, and the table need not be square. evaluate_total_value checks
// the row count and row lengths itself before it indexes.
vemt::Result<std::vector<std::vector<std::int32_t>>> read_table(const Value& value,
                                                                const std::string& where) {
  return read_list<std::vector<std::int32_t>>(value, where, "rows",
                                              read_integer_list<std::int32_t>);
}

// A seed: the 64-hex-digit text, or an array of 32 byte values.
vemt::Result<Seed> read_seed(const Value& value, const std::string& where) {
  if (const std::string* text = value.as_string()) {
    vemt::Result<Seed> seed = seed_from_hex(*text);
    // seed_from_hex knows only the text, so the position in the record is put in front of its
    // message here.
    if (!seed) return located_error(where, std::string(seed.error().message()));
    return seed;
  }
  if (value.as_array()) {
    vemt::Result<std::vector<std::uint8_t>> bytes = read_integer_list<std::uint8_t>(value, where);
    if (!bytes) return std::move(bytes).error();
    // The size must be settled before the copy below, which writes as many bytes as the list holds
    // into an array of exactly 32.
    if (bytes.value().size() != Seed().size()) {
      return located_error(where, "expected 32 bytes, found " + decimal(bytes.value().size()));
    }
    Seed seed;
    std::copy(bytes.value().begin(), bytes.value().end(), seed.begin());
    return seed;
  }
  return located_error(
      where, internal::expected_found("a text of 64 hex digits or an array of 32 bytes", value));
}

// The object of a record, with no key but the record's field names.
template <std::size_t N>
vemt::Result<const vemt_json::Object*> record_object(
    const Value& value, std::string_view kind, const std::array<std::string_view, N>& fields) {
  // The result is this pointer, not a copy of the object, so callers must finish with it while
  // `value` is still alive.
  const vemt_json::Object* object = value.as_object();
  if (!object) return vemt::Error::formatted(internal::expected_found(kind, value));
  // Keys are checked before any field is read, so a misspelt "weight" is reported as an unknown
  // key rather than as the missing field weights.
  for (const vemt_json::Member& member : *object) {
    if (std::find(fields.begin(), fields.end(), member.key) != fields.end()) continue;
    std::string names;
    for (const std::string_view field : fields)
      names += (names.empty() ? "" : ", ") + std::string(field);
    return vemt::Error::formatted(std::string(kind) + ": expected field identifier (" + names +
                                  "), found key \"" + member.key + "\"");
  }
  return object;
}

// Reads the field `name` of a record with `read`, refusing its absence.
template <class T, class Read>
vemt::Result<T> read_field(const vemt_json::Object& object, std::string_view kind,
                           std::string_view name, Read read) {
  const Value* value = object.find(name);
  if (!value) {
    return vemt::Error::formatted(std::string(kind) + ": missing field " + std::string(name));
  }
  return read(*value, std::string(kind) + ", field " + std::string(name));
}

void append_hex_byte(std::string& out, std::uint8_t byte) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  // The high half goes first: 175 is written as "af". seed_from_hex reads the pairs in the same
  // order.
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

// Returns 0 to 15, or -1 for any other character, so callers need only test the sign.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Integer>
void append_integer_list(std::string& out, const std::vector<Integer>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The comma precedes every entry but the first, so an empty list comes out as "[]".
    if (i) out += ',';
    out += decimal(list[i]);
  }
  out += ']';
}

}  // namespace

vemt::Result<Seed> seed_from_hex(std::string_view text) {
  Seed seed;
  // The exact length is checked first, which keeps both indices in the loop below within the text.
  if (text.size() != 2 * seed.size()) {
    return vemt::Error::formatted("a seed is 64 hex digits, found " + decimal(text.size()) +
                                  " characters");
  }
  for (std::size_t i = 0; i < seed.size(); ++i) {
    const int high = hex_digit_value(text[2 * i]);
    const int low = hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      // Names the first bad character of the pair, counting from 0: at i = 3 a bad high digit is
      // at 6, and a good high digit with a bad low one gives 7.
      const std::size_t at = 2 * i + (high < 0 ? 0 : 1);
      return vemt::Error::formatted("a seed is 64 hex digits, found '" + std::string(1, text[at]) +
                                    "' at position " + decimal(at));
    }
    // The shift binds tighter than the or: "af" gives 10 << 4 | 15 = 175.
    seed[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return seed;
}

std::string seed_to_hex(const Seed& seed) {
  std::string text;
  text.reserve(2 * seed.size());
  for (const std::uint8_t byte : seed) append_hex_byte(text, byte);
  return text;
}

vemt::Result<Challenge> challenge_from_json(const Value& value) {
  vemt::Result<const vemt_json::Object*> object =
      record_object(value, kChallengeKind, kChallengeFields);
  if (!object) return std::move(object).error();
  const vemt_json::Object& fields = *object.value();

  // Fields are read in a fixed order, so with several bad fields the error concerns the first in
  // this order, however the object lists them.
  auto seed = read_field<Seed>(fields, kChallengeKind, "seed", read_seed);
  if (!seed) return std::move(seed).error();
  auto num_items =
      read_field<std::uint64_t>(fields, kChallengeKind, "num_items", read_integer<std::uint64_t>);
  if (!num_items) return std::move(num_items).error();
  auto weights = read_field<std::vector<std::uint32_t>>(fields, kChallengeKind, "weights",
                                                        read_integer_list<std::uint32_t>);
  if (!weights) return std::move(weights).error();
  auto values = read_field<std::vector<std::uint32_t>>(fields, kChallengeKind, "values",
                                                       read_integer_list<std::uint32_t>);
  if (!values) return std::move(values).error();
  auto table = read_field<std::vector<std::vector<std::int32_t>>>(fields, kChallengeKind,
                                                                  "interaction_values", read_table);
  if (!table) return std::move(table).error();
  auto max_weight =
      read_field<std::uint32_t>(fields, kChallengeKind, "max_weight", read_integer<std::uint32_t>);
  if (!max_weight) return std::move(max_weight).error();

  // The values are matched to members by position, in the order Challenge declares them. weights
  // and values have the same type, so swapping them would still compile.
  return Challenge{seed.value(),
                   num_items.value(),
                   std::move(weights).value(),
                   std::move(values).value(),
                   std::move(table).value(),
                   max_weight.value()};
}

vemt::Result<Track> track_from_json(const Value& value) {
  const std::string* text = value.as_string();
  // Only the kind is checked here; keys, repeats and number ranges are left to Track::parse, whose
  // errors are returned unchanged.
  if (!text) return vemt::Error::formatted(internal::expected_found(kTrackKind, value));
  return Track::parse(*text);
}

vemt::Result<SolutionData> solution_data_from_json(const Value& value) {
  vemt::Result<const vemt_json::Object*> object =
      record_object(value, kSolutionDataKind, kSolutionDataFields);
  if (!object) return std::move(object).error();
  auto items = read_field<std::vector<std::uint64_t>>(*object.value(), kSolutionDataKind, "items",
                                                      read_integer_list<std::uint64_t>);
  if (!items) return std::move(items).error();
  return SolutionData{std::move(items).value()};
}

std::string challenge_to_json(const Challenge& challenge) {
  // Nothing needs escaping, since the output consists of fixed names, hex digits and decimal
  // integers. The seed is written as hex text, one of the two forms read_seed accepts.
  std::string out = "{\"seed\":\"" + seed_to_hex(challenge.seed) + "\"";
  out += ",\"num_items\":" + decimal(challenge.num_items);
  out += ",\"weights\":";
  append_integer_list(out, challenge.weights);
  out += ",\"values\":";
  append_integer_list(out, challenge.values);
  out += ",\"interaction_values\":[";
  // Each row is written with its own length, so a table that is not square keeps its shape, and an
  // empty one gives "[]".
  for (std::size_t i = 0; i < challenge.interaction_values.size(); ++i) {
    if (i) out += ',';
    append_integer_list(out, challenge.interaction_values[i]);
  }
  out += "],\"max_weight\":" + decimal(challenge.max_weight) + "}";
  return out;
}

}  // namespace vemt_challenges::knapsack
