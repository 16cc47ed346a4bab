// Reads JSON text whose top level is one object.
//
// The reader is iterative: a fixed stack of open containers (at most 127) stands in for
// recursion, so no input can exhaust the C++ stack. The values of open containers wait on two
// scratch stacks, one of array elements and one of object members; when a container closes,
// its values move into one exactly sized array (object members sorted by key, the last of
// equal keys kept). Line and column are worked out only when the text is refused.
#include "vemt_json/reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vemt_decimal/decimal_to_binary.hpp"

namespace vemt_json {
namespace {

constexpr std::size_t kMaxDepth = 127;
// A first reservation of each scratch stack spares small containers the early doublings.
constexpr std::size_t kInitialScratch = 16;

// In a metered build every call that returns commits the thread's fuel, which costs more than
// most of the work of reading a value. So the helpers that run per value are forced inline
// (always_inline), and only rare paths (escapes, long or odd numbers, growth of the scratch
// stacks, errors) are calls.

std::string_view message_for(ErrorCode code) {
  switch (code) {
    case ErrorCode::eof_while_parsing_value:
      return "EOF while parsing a value";
    case ErrorCode::invalid_type:
      return "invalid type";
    case ErrorCode::expected_value:
      return "expected value";
    case ErrorCode::trailing_comma:
      return "trailing comma";
    case ErrorCode::key_must_be_a_string:
      return "key must be a string";
    case ErrorCode::recursion_limit_exceeded:
      return "recursion limit exceeded";
    case ErrorCode::trailing_characters:
      return "trailing characters";
    case ErrorCode::eof_while_parsing_object:
      return "EOF while parsing an object";
    case ErrorCode::eof_while_parsing_list:
      return "EOF while parsing a list";
    case ErrorCode::eof_while_parsing_string:
      return "EOF while parsing a string";
    case ErrorCode::expected_colon:
      return "expected `:`";
    case ErrorCode::expected_object_comma:
      return "expected `,` or `}`";
    case ErrorCode::expected_list_comma:
      return "expected `,` or `]`";
    case ErrorCode::invalid_literal:
      return "invalid literal (expected `true`, `false` or `null`)";
    case ErrorCode::invalid_escape:
      return "invalid escape";
    case ErrorCode::lone_leading_surrogate:
      return "lone leading surrogate in hex escape";
    case ErrorCode::lone_trailing_surrogate:
      return "lone trailing surrogate in hex escape";
    case ErrorCode::control_character:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::invalid_unicode:
      return "invalid unicode code point";
    case ErrorCode::invalid_number:
      return "invalid number";
    case ErrorCode::number_out_of_range:
      return "number out of range";
  }
  return "invalid JSON";
}

bool is_whitespace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool is_digit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte at or after `p` that a string reader must look at: a quote, a backslash, a
// control byte or a byte of a multi-byte UTF-8 sequence; `end` when there is none. Eight
// bytes at a time where the byte order allows it.
[[gnu::always_inline]] inline const char* skip_plain(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t backslash = word ^ (kOnes * '\\');
      // High bit set in each byte that is zero (first two terms), below 0x20, or above 0x7F.
      // Borrows may mark bytes above a marked one, never below, so the lowest mark is exact.
      const std::uint64_t marks = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                   ((word - kOnes * 0x20) & ~word) | word) &
                                  kHighBits;
      if (marks != 0) return p + (std::countr_zero(marks) >> 3);
      p += sizeof word;
    }
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

// Reads the run of decimal digits at `p` into `digits` (times ten per digit, wrapping) and
// returns its end. Up to eight digits at a time where the byte order allows it.
[[gnu::always_inline]] inline const char* read_digits(const char* p, const char* end,
                                                      std::uint64_t& digits) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kPowersOfTen[] = {1,      10,      100,      1000,     10000,
                                              100000, 1000000, 10000000, 100000000};
    constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0;
    constexpr std::uint64_t kZeros = 0x3030303030303030;  // eight '0'
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      // A digit has high nibble 3, also after adding 6. Nonzero bytes mark the others; only
      // a non-digit can carry into the byte above it, so the lowest mark is exact.
      const std::uint64_t marks = ((word & kHighNibbles) ^ kZeros) |
                                  (((word + 0x0606060606060606) & kHighNibbles) ^ kZeros);
      const int count = marks == 0 ? 8 : std::countr_zero(marks) >> 3;
      if (count == 0) return p;
      // The digits moved to the most significant end behind leading '0's; then pairs,
      // quadruples and all eight combined by multiply-and-shift.
      if (count < 8) word = (word << (8 * (8 - count))) | (kZeros >> (8 * count));
      word -= kZeros;
      word = word * 10 + (word >> 8);
      constexpr std::uint64_t kMask = 0x000000FF000000FF;
      constexpr std::uint64_t kMul1 = 100 + (std::uint64_t{1000000} << 32);
      constexpr std::uint64_t kMul2 = 1 + (std::uint64_t{10000} << 32);
      word = (((word & kMask) * kMul1) + (((word >> 16) & kMask) * kMul2)) >> 32;
      digits = digits * kPowersOfTen[count] + static_cast<std::uint32_t>(word);
      p += count;
      if (count < 8) return p;
    }
  }
  for (; p != end && is_digit(*p); ++p) digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
  return p;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Replaces a null slot by the value built from `args`, in place. Every Value constructor is
// noexcept, and arguments that may throw are built before the slot is touched.
template <typename... Args>
[[gnu::always_inline]] inline void put(Value& slot, Args&&... args) noexcept {
  std::destroy_at(&slot);
  std::construct_at(&slot, std::forward<Args>(args)...);
}

// A stack of values waiting for their container to close. Pushing is inline and growing is
// not, so that a push costs no call.
template <typename T>
class ScratchStack {
 public:
  ScratchStack() = default;
  ScratchStack(const ScratchStack&) = delete;
  ScratchStack& operator=(const ScratchStack&) = delete;
  ~ScratchStack() {
    std::destroy(data_, data_ + size_);
    std::allocator<T>().deallocate(data_, capacity_);
  }

  std::size_t size() const noexcept { return size_; }
  T* at(std::size_t height) noexcept { return data_ + height; }
  T* end() noexcept { return data_ + size_; }
  T& back() noexcept { return data_[size_ - 1]; }

  // Builds the new top as T{args...}.
  template <typename... Args>
  [[gnu::always_inline]] inline T& emplace(Args&&... args) {
    if (size_ == capacity_) grow();
    T* slot = ::new (static_cast<void*>(data_ + size_)) T{std::forward<Args>(args)...};
    ++size_;
    return *slot;
  }

  // Drops the values from `height` up, which their container has moved out.
  [[gnu::always_inline]] inline void truncate(std::size_t height) noexcept {
    std::destroy(data_ + height, data_ + size_);
    size_ = height;
  }

 private:
  [[gnu::noinline]] void grow() {
    const std::size_t capacity = capacity_ == 0 ? kInitialScratch : 2 * capacity_;
    T* data = std::allocator<T>().allocate(capacity);
    std::uninitialized_move(data_, data_ + size_, data);
    std::destroy(data_, data_ + size_);
    std::allocator<T>().deallocate(data_, capacity_);
    data_ = data;
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The values in [first, last), moved into one exactly sized array. Moved into default values,
// which the compiler inlines whole, rather than by the library's range helpers, which it calls.
Array take_elements(Value* first, Value* last) {
  Array array(static_cast<std::size_t>(last - first));
  for (Value& to : array) put(to, std::move(*first++));
  return array;
}

class Parser {
 public:
  explicit Parser(std::string_view text) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  ParseResult parse();

 private:
  enum class Container : std::uint8_t { array, object };
  struct Frame {
    Container kind;
    std::size_t start;  // height of the container's scratch stack when it opened
  };

  bool fail(ErrorCode code, const char* at) {
    code_ = code;
    at_ = at;
    return false;
  }
  ParseError error() const;

  void skip_whitespace();

  // What a container's loop stopped at.
  enum class Step : std::uint8_t { failed, opened, closed };
  Step failed(ErrorCode code) {
    fail(code, p_);
    return Step::failed;
  }

  bool refuse_top_level();
  bool read_root(Object& root);
  Step read_array_items();
  Step read_object_members();
  Step open_nested();
  void open(Container kind);
  bool close_container(Object& root);
  template <typename Built>
  void store(Built&& container);

  bool read_scalar(Value& slot);
  bool read_literal(std::string_view word);
  bool read_number(Value& slot);
  bool read_string(std::string_view& out);
  bool read_string_rest(const char* run, std::string_view& out);
  bool read_escape();
  bool read_unicode_escape();
  bool read_hex4(const char* digits, std::uint32_t& value);
  bool skip_utf8_sequence();

  const char* const begin_;
  const char* p_;
  const char* const end_;

  std::array<Frame, kMaxDepth> frames_;
  std::size_t depth_ = 0;
  bool after_item_ = false;  // false only right after the innermost container opened

  ScratchStack<Value> elements_;  // elements of the open arrays, innermost last
  ScratchStack<Member> members_;  // members of the open objects, innermost last
  std::string unescaped_;         // a string with escapes, while it is decoded

  ErrorCode code_ = ErrorCode::expected_value;
  const char* at_ = nullptr;  // the byte where reading stopped; end_ at the end of the text
  std::string found_;         // for invalid_type: what stands at the top level
};

// Compact text has no whitespace between tokens, so that case costs one comparison; indented
// text is mostly runs of spaces, which go eight bytes at a time.
void Parser::skip_whitespace() {
  while (p_ != end_ && is_whitespace(*p_)) {
    ++p_;
    if constexpr (std::endian::native == std::endian::little) {
      while (end_ - p_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p_, sizeof word);
        const std::uint64_t not_spaces = word ^ 0x2020202020202020;
        if (not_spaces != 0) {
          p_ += std::countr_zero(not_spaces) >> 3;
          break;
        }
        p_ += sizeof word;
      }
    }
  }
}

ParseResult Parser::parse() {
  skip_whitespace();
  if (p_ == end_) {
    fail(ErrorCode::eof_while_parsing_value, p_);
    return error();
  }
  if (*p_ != '{') {
    refuse_top_level();
    return error();
  }
  Object root;
  if (!read_root(root)) return error();
  skip_whitespace();
  if (p_ != end_) {
    fail(ErrorCode::trailing_characters, p_);
    return error();
  }
  return root;
}

ParseError Parser::error() const {
  const auto newlines = static_cast<std::size_t>(std::count(begin_, at_, '\n'));
  const char* line_start = at_;
  while (line_start != begin_ && line_start[-1] != '\n') --line_start;
  // At the end of the text the column is that of the last byte read on the line.
  const auto column = static_cast<std::size_t>(at_ - line_start) + (at_ != end_ ? 1 : 0);
  std::string message = code_ == ErrorCode::invalid_type
                            ? "invalid type: " + found_ + ", expected a map"
                            : std::string(message_for(code_));
  return ParseError{code_, std::move(message), newlines + 1, column};
}

// Reads the value that stands where the object should, to say what it is.
bool Parser::refuse_top_level() {
  const char* start = p_;
  if (*p_ == '[') {
    found_ = "sequence";
    return fail(ErrorCode::invalid_type, p_);
  }
  Value value;
  if (!read_scalar(value)) return false;
  const std::string_view source(start, static_cast<std::size_t>(p_ - start));
  switch (value.kind()) {
    case Kind::null:
      found_ = "null";
      break;
    case Kind::boolean:
      found_ = "boolean `" + std::string(source) + "`";
      break;
    case Kind::unsigned_integer:
    case Kind::signed_integer:
      found_ = "integer `" + std::string(source) + "`";
      break;
    case Kind::floating:
      found_ = "floating point `" + std::string(source) + "`";
      break;
    default:
      found_ = "string " + std::string(source);
      break;
  }
  return fail(ErrorCode::invalid_type, p_ - 1);
}

// Runs the loop of the innermost container until the root closes. Each loop returns when its
// container closes or a nested one opens, so that nesting costs no C++ stack.
bool Parser::read_root(Object& root) {
  ++p_;
  open(Container::object);
  for (;;) {
    const Step step =
        frames_[depth_ - 1].kind == Container::object ? read_object_members() : read_array_items();
    if (step == Step::failed) return false;
    if (step == Step::closed && close_container(root)) return true;
  }
}

Parser::Step Parser::read_array_items() {
  for (;;) {
    skip_whitespace();
    if (p_ == end_) return failed(ErrorCode::eof_while_parsing_list);
    if (after_item_) {
      if (*p_ == ']') break;
      if (*p_ != ',') return failed(ErrorCode::expected_list_comma);
      ++p_;
      skip_whitespace();
      if (p_ == end_) return failed(ErrorCode::eof_while_parsing_list);
      if (*p_ == ']') return failed(ErrorCode::trailing_comma);
    } else if (*p_ == ']') {
      break;
    }
    if (*p_ == '[' || *p_ == '{') return open_nested();
    if (!read_scalar(elements_.emplace())) return Step::failed;
    after_item_ = true;
  }
  ++p_;
  return Step::closed;
}

Parser::Step Parser::read_object_members() {
  for (;;) {
    skip_whitespace();
    if (p_ == end_) return failed(ErrorCode::eof_while_parsing_object);
    if (after_item_) {
      if (*p_ == '}') break;
      if (*p_ != ',') return failed(ErrorCode::expected_object_comma);
      ++p_;
      skip_whitespace();
      if (p_ == end_) return failed(ErrorCode::eof_while_parsing_object);
      if (*p_ == '}') return failed(ErrorCode::trailing_comma);
    } else if (*p_ == '}') {
      break;
    }
    if (*p_ != '"') return failed(ErrorCode::key_must_be_a_string);
    std::string_view key;
    if (!read_string(key)) return Step::failed;
    Member& member = members_.emplace(std::string(key), Value());
    skip_whitespace();
    if (p_ == end_) return failed(ErrorCode::eof_while_parsing_object);
    if (*p_ != ':') return failed(ErrorCode::expected_colon);
    ++p_;
    skip_whitespace();
    if (p_ == end_) return failed(ErrorCode::eof_while_parsing_value);
    if (*p_ == '[' || *p_ == '{') return open_nested();
    if (!read_scalar(member.value)) return Step::failed;
    after_item_ = true;
  }
  ++p_;
  return Step::closed;
}

Parser::Step Parser::open_nested() {
  if (depth_ == kMaxDepth) return failed(ErrorCode::recursion_limit_exceeded);
  const Container kind = *p_ == '{' ? Container::object : Container::array;
  ++p_;
  open(kind);
  return Step::opened;
}

void Parser::open(Container kind) {
  const std::size_t start = kind == Container::object ? members_.size() : elements_.size();
  frames_[depth_++] = Frame{kind, start};
  after_item_ = false;
}

// Builds the innermost container from its scratch values. True when that was the root.
bool Parser::close_container(Object& root) {
  const Frame frame = frames_[--depth_];
  if (frame.kind == Container::array) {
    Array array = take_elements(elements_.at(frame.start), elements_.end());
    elements_.truncate(frame.start);
    store(std::move(array));
  } else {
    Object object = Object::take_members(members_.at(frame.start), members_.end());
    members_.truncate(frame.start);
    if (depth_ == 0) {
      root = std::move(object);
      return true;
    }
    store(std::move(object));
  }
  after_item_ = true;
  return false;
}

// Puts a finished container where the enclosing one expects its next value.
template <typename Built>
[[gnu::always_inline]] inline void Parser::store(Built&& container) {
  if (frames_[depth_ - 1].kind == Container::object) {
    put(members_.back().value, std::forward<Built>(container));
  } else {
    elements_.emplace(std::forward<Built>(container));
  }
}

[[gnu::always_inline]] inline bool Parser::read_scalar(Value& slot) {
  switch (*p_) {
    case '"': {
      std::string_view text;
      if (!read_string(text)) return false;
      Value value{std::string(text)};  // allocates, so before the slot is replaced
      put(slot, std::move(value));
      return true;
    }
    case 't':
      if (!read_literal("true")) return false;
      put(slot, true);
      return true;
    case 'f':
      if (!read_literal("false")) return false;
      put(slot, false);
      return true;
    case 'n':
      if (!read_literal("null")) return false;
      put(slot, nullptr);
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return read_number(slot);
    default:
      return fail(ErrorCode::expected_value, p_);
  }
}

[[gnu::always_inline]] inline bool Parser::read_literal(std::string_view word) {
  for (const char c : word) {
    if (p_ == end_) return fail(ErrorCode::eof_while_parsing_value, p_);
    if (*p_ != c) return fail(ErrorCode::invalid_literal, p_);
    ++p_;
  }
  return true;
}

// Numbers by the RFC 8259 grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
[[gnu::always_inline]] inline bool Parser::read_number(Value& slot) {
  const char* p = p_;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* integer_begin = p;
  // The digits read so far as one integer, wrapping: exact while there are at most 19.
  std::uint64_t digits = 0;
  if (p == end_) return fail(ErrorCode::invalid_number, p);
  if (*p == '0') {
    ++p;
    if (p != end_ && is_digit(*p)) return fail(ErrorCode::invalid_number, p);
  } else if (is_digit(*p)) {
    p = read_digits(p, end_, digits);
  } else {
    return fail(ErrorCode::invalid_number, p);
  }
  const char* integer_end = p;

  bool integral = true;
  const char* fraction_begin = p;
  const char* fraction_end = p;
  if (p != end_ && *p == '.') {
    integral = false;
    fraction_begin = ++p;
    if (p == end_ || !is_digit(*p)) return fail(ErrorCode::invalid_number, p);
    p = read_digits(p, end_, digits);
    fraction_end = p;
  }
  std::int64_t exponent = 0;
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    const bool negative_exponent = p != end_ && *p == '-';
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !is_digit(*p)) return fail(ErrorCode::invalid_number, p);
    // Saturated far beyond the range of doubles, which the digits cannot make up for.
    constexpr std::int64_t kExponentCap = 1'000'000'000'000;
    for (; p != end_ && is_digit(*p); ++p) {
      if (exponent < kExponentCap) exponent = exponent * 10 + (*p - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }
  p_ = p;

  const auto integer_digits = integer_end - integer_begin;
  if (integral) {
    std::uint64_t integer = digits;
    bool fits = integer_digits <= 19;
    if (integer_digits == 20) {
      fits = true;
      integer = 0;
      for (const char* d = integer_begin; fits && d != integer_end; ++d) {
        fits = !__builtin_mul_overflow(integer, 10, &integer) &&
               !__builtin_add_overflow(integer, static_cast<std::uint64_t>(*d - '0'), &integer);
      }
    }
    constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;  // magnitude of INT64_MIN
    if (fits && !negative) {
      put(slot, integer);
      return true;
    }
    if (fits && integer != 0 && integer <= kMostNegative) {
      put(slot, static_cast<std::int64_t>(0 - integer));
      return true;
    }
  }
  const auto fraction_digits = fraction_end - fraction_begin;
  double magnitude;
  if (integer_digits + fraction_digits > 19 ||
      !vemt_decimal::significand_to_double(digits, exponent - fraction_digits, magnitude)) {
    magnitude = vemt_decimal::decimal_to_double(
        {integer_begin, integer_end, fraction_begin, fraction_end, exponent});
  }
  if (magnitude == std::numeric_limits<double>::infinity()) {
    return fail(ErrorCode::number_out_of_range, p - 1);
  }
  put(slot, negative ? -magnitude : magnitude);
  return true;
}

// The decoded string, which `out` views until the next string is read. Most strings are plain
// ASCII up to their closing quote, read inline; the rest goes on out of line.
[[gnu::always_inline]] inline bool Parser::read_string(std::string_view& out) {
  ++p_;
  const char* const run = p_;
  p_ = skip_plain(p_, end_);
  if (p_ != end_ && *p_ == '"') [[likely]] {
    out = std::string_view(run, static_cast<std::size_t>(p_ - run));
    ++p_;
    return true;
  }
  return read_string_rest(run, out);
}

// Goes on from the first byte of a string at `p_` that is not plain ASCII; `run` is the start of
// the bytes not yet copied.
[[gnu::noinline]] bool Parser::read_string_rest(const char* run, std::string_view& out) {
  bool escaped = false;  // the decoded text is being built in unescaped_
  for (;;) {
    if (p_ == end_) return fail(ErrorCode::eof_while_parsing_string, p_);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (escaped) {
        unescaped_.append(run, p_);
        out = unescaped_;
      } else {
        out = std::string_view(run, static_cast<std::size_t>(p_ - run));
      }
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        unescaped_.clear();
        escaped = true;
      }
      unescaped_.append(run, p_);
      if (!read_escape()) return false;
      run = p_;
    } else if (c < 0x20) {
      return fail(ErrorCode::control_character, p_);
    } else {
      // Text in other scripts comes as long runs of multi-byte sequences.
      do {
        if (!skip_utf8_sequence()) return false;
      } while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x80);
    }
    p_ = skip_plain(p_, end_);
  }
}

bool Parser::read_escape() {
  if (end_ - p_ < 2) return fail(ErrorCode::eof_while_parsing_string, end_);
  char decoded;
  switch (p_[1]) {
    case '"':
      decoded = '"';
      break;
    case '\\':
      decoded = '\\';
      break;
    case '/':
      decoded = '/';
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u':
      return read_unicode_escape();
    default:
      return fail(ErrorCode::invalid_escape, p_ + 1);
  }
  unescaped_.push_back(decoded);
  p_ += 2;
  return true;
}

// A \uXXXX escape, or two forming a surrogate pair.
bool Parser::read_unicode_escape() {
  std::uint32_t unit;
  if (!read_hex4(p_ + 2, unit)) return false;
  p_ += 6;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(ErrorCode::lone_trailing_surrogate, p_ - 1);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (p_ == end_ || (*p_ == '\\' && p_ + 1 == end_)) {
      return fail(ErrorCode::eof_while_parsing_string, end_);
    }
    if (p_[0] != '\\' || p_[1] != 'u') return fail(ErrorCode::lone_leading_surrogate, p_);
    std::uint32_t low;
    if (!read_hex4(p_ + 2, low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail(ErrorCode::lone_leading_surrogate, p_ + 5);
    p_ += 6;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(unescaped_, unit);
  return true;
}

bool Parser::read_hex4(const char* digits, std::uint32_t& value) {
  value = 0;
  for (const char* d = digits; d != digits + 4; ++d) {
    if (d >= end_) return fail(ErrorCode::eof_while_parsing_string, end_);
    const int v = hex_value(*d);
    if (v < 0) return fail(ErrorCode::invalid_escape, d);
    value = value << 4 | static_cast<std::uint32_t>(v);
  }
  return true;
}

// One well-formed UTF-8 sequence of two to four bytes (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool Parser::skip_utf8_sequence() {
  const auto lead = static_cast<unsigned char>(*p_);
  int length;
  unsigned char low = 0x80;  // range of the second byte
  unsigned char high = 0xBF;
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
    return fail(ErrorCode::invalid_unicode, p_);
  }
  for (int i = 1; i < length; ++i) {
    if (end_ - p_ <= i) return fail(ErrorCode::eof_while_parsing_string, end_);
    const auto byte = static_cast<unsigned char>(p_[i]);
    const bool ok = i == 1 ? byte >= low && byte <= high : (byte & 0xC0) == 0x80;
    if (!ok) return fail(ErrorCode::invalid_unicode, p_ + i);
  }
  p_ += length;
  return true;
}

}  // namespace

std::string ParseError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

ParseResult parse_object(std::string_view text) {
  Parser parser(text);
  return parser.parse();
}

}  // namespace vemt_json
