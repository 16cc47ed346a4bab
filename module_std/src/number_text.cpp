// The module's own floating-point text conversions: std::from_chars and std::to_chars of float
// and double, which the standard library keeps out of line in its shared library, unmetered.
// These are module code, metered like the rest of it.
//
// All are exact. Parsing finds where the digits lie and leaves the rounding to the one exact
// decimal-to-binary conversion (vemt_decimal) that the JSON reader uses too. The shortest
// formatting finds the shortest digits that parse back to the value, the nearest such digits
// when there are several (Steele and White's free-format method, as Burger and Dybvig state
// it), and writes the fixed or the scientific form, whichever is shorter (fixed on a tie), or
// the form a format asks for (general as %g chooses). Formatting with a precision rounds the value's exact decimal digits,
// ties to even, as printf does. The hexadecimal format raises a fault; long double is not
// provided, so a module that uses it imports the library's, and the module check refuses it.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "vemt/fault.hpp"
#include "vemt_decimal/decimal_to_binary.hpp"

namespace {

// An unsigned integer of up to kLimbs 32-bit limbs, little end first: enough for the largest
// numbers below (about 1100 bits, for the digits of the smallest subnormal).
class BigNumber {
 public:
  static constexpr int kLimbs = 160;

  BigNumber() = default;
  explicit BigNumber(std::uint64_t value) {
    limbs_[0] = static_cast<std::uint32_t>(value);
    limbs_[1] = static_cast<std::uint32_t>(value >> 32);
    size_ = 2;
    trim();
  }

  bool is_zero() const noexcept { return size_ == 0; }

  std::uint64_t low_word() const noexcept {
    return std::uint64_t{limb(0)} | (std::uint64_t{limb(1)} << 32);
  }

  void multiply_small(std::uint32_t factor) noexcept {
    std::uint64_t carry = 0;
    for (int i = 0; i < size_; ++i) {
      const std::uint64_t product = std::uint64_t{limbs_[i]} * factor + carry;
      limbs_[i] = static_cast<std::uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0) push(static_cast<std::uint32_t>(carry));
  }

  void multiply_power_of_ten(int exponent) noexcept {
    for (; exponent >= 9; exponent -= 9) multiply_small(1'000'000'000);
    static constexpr std::uint32_t kSmallPowers[] = {1,      10,      100,      1000,     10000,
                                                     100000, 1000000, 10000000, 100000000};
    if (exponent > 0) multiply_small(kSmallPowers[exponent]);
  }

  void shift_left(int bits) noexcept {
    if (size_ == 0 || bits == 0) return;
    const int limbs = bits / 32;
    const int rest = bits % 32;
    const int new_size = size_ + limbs + 1;
    if (new_size > kLimbs) overflow();
    for (int i = size_; i < new_size; ++i) limbs_[i] = 0;
    for (int i = size_ - 1; i >= 0; --i) {
      const std::uint64_t wide = std::uint64_t{limbs_[i]} << rest;
      limbs_[i + limbs + 1] |= static_cast<std::uint32_t>(wide >> 32);
      limbs_[i + limbs] = static_cast<std::uint32_t>(wide);
    }
    for (int i = 0; i < limbs; ++i) limbs_[i] = 0;
    size_ = new_size;
    trim();
  }

  void shift_right(int bits) noexcept {
    const int limbs = bits / 32;
    const int rest = bits % 32;
    if (limbs >= size_) {
      size_ = 0;
      return;
    }
    for (int i = 0; i + limbs < size_; ++i) {
      const std::uint64_t wide =
          std::uint64_t{limbs_[i + limbs]} | (std::uint64_t{limb(i + limbs + 1)} << 32);
      limbs_[i] = static_cast<std::uint32_t>(wide >> rest);
    }
    size_ -= limbs;
    trim();
  }

  // Keeps the number modulo 2^bits.
  void keep_low_bits(int bits) noexcept {
    const int limbs = bits / 32;
    const int rest = bits % 32;
    if (limbs >= size_) return;
    if (rest != 0) {
      limbs_[limbs] &= (std::uint32_t{1} << rest) - 1;
      size_ = limbs + 1;
    } else {
      size_ = limbs;
    }
    trim();
  }

  void add(const BigNumber& other) noexcept {
    const int size = size_ > other.size_ ? size_ : other.size_;
    std::uint64_t carry = 0;
    for (int i = 0; i < size; ++i) {
      const std::uint64_t sum = std::uint64_t{limb(i)} + other.limb(i) + carry;
      limbs_[i] = static_cast<std::uint32_t>(sum);
      carry = sum >> 32;
    }
    size_ = size;
    if (carry != 0) push(static_cast<std::uint32_t>(carry));
  }

  // Requires *this >= other.
  void subtract(const BigNumber& other) noexcept {
    std::int64_t borrow = 0;
    for (int i = 0; i < size_; ++i) {
      std::int64_t difference = std::int64_t{limbs_[i]} - other.limb(i) - borrow;
      borrow = difference < 0 ? 1 : 0;
      limbs_[i] = static_cast<std::uint32_t>(difference + (borrow << 32));
    }
    trim();
  }

  // Divides by `divisor` and returns the remainder.
  std::uint32_t divide_small(std::uint32_t divisor) noexcept {
    std::uint64_t remainder = 0;
    for (int i = size_ - 1; i >= 0; --i) {
      const std::uint64_t wide = (remainder << 32) | limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(wide / divisor);
      remainder = wide % divisor;
    }
    trim();
    return static_cast<std::uint32_t>(remainder);
  }

  friend int compare(const BigNumber& a, const BigNumber& b) noexcept {
    if (a.size_ != b.size_) return a.size_ < b.size_ ? -1 : 1;
    for (int i = a.size_ - 1; i >= 0; --i) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    }
    return 0;
  }

 private:
  std::uint32_t limb(int i) const noexcept { return i < size_ ? limbs_[i] : 0; }

  void push(std::uint32_t value) noexcept {
    if (size_ == kLimbs) overflow();
    limbs_[size_++] = value;
  }

  void trim() noexcept {
    while (size_ > 0 && limbs_[size_ - 1] == 0) --size_;
  }

  // The bounds above make this unreachable; it is a fault rather than a wrong number.
  [[noreturn]] static void overflow() noexcept {
    vemt::raise_fault("number text: integer arithmetic exceeded its bound");
  }

  std::uint32_t limbs_[kLimbs] = {};
  int size_ = 0;
};

BigNumber sum(BigNumber a, const BigNumber& b) noexcept {
  a.add(b);
  return a;
}

// The layout of a binary floating-point type.
template <class Float>
struct Layout;

template <>
struct Layout<double> {
  using Bits = std::uint64_t;
  static constexpr int kFractionBits = 52;
  static constexpr int kExponentBits = 11;
  static constexpr int kExponentBias = 1023;
};

template <>
struct Layout<float> {
  using Bits = std::uint32_t;
  static constexpr int kFractionBits = 23;
  static constexpr int kExponentBits = 8;
  static constexpr int kExponentBias = 127;
};

// A floating-point value as sign, integer significand and binary exponent:
// value = significand * 2^exponent, with the significand's leading bit implicit in the bits.
template <class Float>
struct Decomposed {
  bool negative;
  std::uint64_t significand;
  int exponent;
  bool lower_gap_smaller;  // a power of two above the smallest normal: the value below is closer
};

template <class Float>
Decomposed<Float> decompose(Float value) noexcept {
  using L = Layout<Float>;
  typename L::Bits bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> (L::kFractionBits + L::kExponentBits)) != 0;
  const int biased = static_cast<int>((bits >> L::kFractionBits) & ((1U << L::kExponentBits) - 1));
  const std::uint64_t fraction = bits & ((typename L::Bits{1} << L::kFractionBits) - 1);
  const int min_exponent = 1 - L::kExponentBias - L::kFractionBits;
  if (biased == 0) return {negative, fraction, min_exponent, false};
  return {negative, fraction | (std::uint64_t{1} << L::kFractionBits),
          biased - L::kExponentBias - L::kFractionBits, fraction == 0 && biased > 1};
}

// --- Parsing ------------------------------------------------------------------------------------

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether [first, last) starts with `word`, in any case.
bool starts_with_word(const char* first, const char* last, const char* word) noexcept {
  for (; *word != '\0'; ++word, ++first) {
    if (first == last || lower(*first) != *word) return false;
  }
  return true;
}

// The end of the digits that start at `first`; `nonzero` is set when one of them is not 0.
const char* skip_digits(const char* first, const char* last, bool& nonzero) noexcept {
  for (; first != last && is_digit(*first); ++first) nonzero = nonzero || *first != '0';
  return first;
}

// Reads an exponent part ("e", a sign, digits) if one starts at `first`; returns where the number
// ends, which is `first` itself when there is none.
const char* read_exponent(const char* first, const char* last, std::int64_t& exponent) noexcept {
  if (first == last || lower(*first) != 'e') return first;
  const char* at = first + 1;
  bool negative = false;
  if (at != last && (*at == '+' || *at == '-')) negative = *at++ == '-';
  if (at == last || !is_digit(*at)) return first;
  std::int64_t value = 0;
  for (; at != last && is_digit(*at); ++at) {
    if (value < 100'000) value = value * 10 + (*at - '0');  // far beyond any finite value
  }
  exponent = negative ? -value : value;
  return at;
}

float to_binary(const vemt_decimal::DecimalText& text, float) noexcept {
  return vemt_decimal::decimal_to_float(text);
}

double to_binary(const vemt_decimal::DecimalText& text, double) noexcept {
  return vemt_decimal::decimal_to_double(text);
}

template <class Float>
std::from_chars_result parse(const char* first, const char* last, Float& value,
                             std::chars_format format) noexcept {
  if (format == std::chars_format::hex) {
    vemt::raise_fault("std::from_chars: the hexadecimal format is not available in module code");
  }
  const char* at = first;
  const bool negative = at != last && *at == '-';
  if (negative) ++at;
  if (starts_with_word(at, last, "inf")) {
    const char* end = at + (starts_with_word(at, last, "infinity") ? 8 : 3);
    value =
        negative ? -std::numeric_limits<Float>::infinity() : std::numeric_limits<Float>::infinity();
    return {end, std::errc{}};
  }
  if (starts_with_word(at, last, "nan")) {
    const char* end = at + 3;
    // An optional "(n-char-sequence)" of letters, digits and underscores.
    if (end != last && *end == '(') {
      const char* close = end + 1;
      while (close != last && (is_digit(*close) || (lower(*close) >= 'a' && lower(*close) <= 'z') ||
                               *close == '_')) {
        ++close;
      }
      if (close != last && *close == ')') end = close + 1;
    }
    value = negative ? -std::numeric_limits<Float>::quiet_NaN()
                     : std::numeric_limits<Float>::quiet_NaN();
    return {end, std::errc{}};
  }
  // The significand: digits with at most one point.
  bool nonzero = false;
  vemt_decimal::DecimalText text{at, skip_digits(at, last, nonzero), nullptr, nullptr, 0};
  const char* end = text.integer_end;
  text.fraction_begin = text.fraction_end = end;
  if (end != last && *end == '.') {
    text.fraction_begin = end + 1;
    text.fraction_end = skip_digits(text.fraction_begin, last, nonzero);
    end = text.fraction_end;
  }
  if (text.integer_begin == text.integer_end && text.fraction_begin == text.fraction_end) {
    return {first, std::errc::invalid_argument};
  }
  if (format != std::chars_format::fixed) {
    const char* after = read_exponent(end, last, text.exponent);
    if (after == end && format == std::chars_format::scientific) {
      return {first, std::errc::invalid_argument};
    }
    end = after;
  }
  const Float magnitude = to_binary(text, Float{});
  if (magnitude == std::numeric_limits<Float>::infinity() || (magnitude == 0 && nonzero)) {
    return {end, std::errc::result_out_of_range};
  }
  value = negative ? -magnitude : magnitude;
  return {end, std::errc{}};
}

// --- Formatting ---------------------------------------------------------------------------------

// The shortest digits that parse back to a value: value ~ 0.d1 d2 ... dn * 10^point.
struct ShortestDigits {
  char digits[20];
  int count = 0;
  int point = 0;
};

// ceil(e * log10(2)) for |e| <= 1650, in integers: 78913 / 2^18 is log10(2) closely enough
// there, and e * log10(2) is an integer only for e = 0.
int ceil_log10_of_power_of_two(int e) noexcept {
  return e == 0 ? 0 : ((e * 78913) >> 18) + 1;
}

template <class Float>
ShortestDigits shortest_digits(const Decomposed<Float>& value) noexcept {
  // r / s is the value, and the values within (r - minus) / s and (r + plus) / s parse back to
  // it; the bounds belong to it when the significand is even (ties round to even).
  const bool even = (value.significand & 1) == 0;
  BigNumber r(value.significand);
  BigNumber s(1);
  BigNumber plus(1);
  BigNumber minus(1);
  const int scale = value.lower_gap_smaller ? 2 : 1;
  r.shift_left(scale);
  s.shift_left(scale);
  plus.shift_left(scale - 1);
  if (value.exponent >= 0) {
    r.shift_left(value.exponent);
    plus.shift_left(value.exponent);
    minus.shift_left(value.exponent);
  } else {
    s.shift_left(-value.exponent);
  }

  // The estimate of the decimal point is at most one too low; the check below corrects it.
  const int bits = 64 - __builtin_clzll(value.significand) + value.exponent;
  int point = ceil_log10_of_power_of_two(bits - 1);
  if (point >= 0) {
    s.multiply_power_of_ten(point);
  } else {
    r.multiply_power_of_ten(-point);
    plus.multiply_power_of_ten(-point);
    minus.multiply_power_of_ten(-point);
  }
  const auto reaches = [&](const BigNumber& high, const BigNumber& limit) {
    const int order = compare(high, limit);
    return even ? order >= 0 : order > 0;
  };
  while (reaches(sum(r, plus), s)) {
    s.multiply_small(10);
    ++point;
  }

  ShortestDigits out;
  out.point = point;
  for (;;) {
    r.multiply_small(10);
    plus.multiply_small(10);
    minus.multiply_small(10);
    char digit = 0;
    while (compare(r, s) >= 0) {
      r.subtract(s);
      ++digit;
    }
    const int low_order = compare(r, minus);
    const bool low = even ? low_order <= 0 : low_order < 0;
    const bool high = reaches(sum(r, plus), s);
    if (!low && !high) {
      out.digits[out.count++] = digit;
      continue;
    }
    if (low && high) {
      // Both neighbours parse back: the nearer one, the even one on a tie.
      BigNumber twice = r;
      twice.shift_left(1);
      const int order = compare(twice, s);
      if (order > 0 || (order == 0 && (digit & 1) != 0)) ++digit;
    } else if (high) {
      ++digit;
    }
    out.digits[out.count++] = digit;
    return out;
  }
}

// The value's integer digits, exactly (for a value that is an integer).
int exact_integer_digits(const Decomposed<double>& value, char* out) noexcept {
  BigNumber integer(value.significand);
  integer.shift_left(value.exponent);
  char reversed[320];
  int count = 0;
  while (!integer.is_zero()) reversed[count++] = static_cast<char>('0' + integer.divide_small(10));
  for (int i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
  return count;
}

int exact_integer_digits(const Decomposed<float>& value, char* out) noexcept {
  return exact_integer_digits(Decomposed<double>{value.negative, value.significand, value.exponent,
                                                 value.lower_gap_smaller},
                              out);
}

// Writes `text` of `size` characters at `first`, or reports that it does not fit.
std::to_chars_result put(char* first, char* last, const char* text, int size) noexcept {
  if (last - first < size) return {last, std::errc::value_too_large};
  std::memcpy(first, text, static_cast<std::size_t>(size));
  return {first + size, std::errc{}};
}

// "d.ddde+XX", as %e writes it.
int scientific_text(const ShortestDigits& shortest, char* out) noexcept {
  int size = 0;
  out[size++] = static_cast<char>('0' + shortest.digits[0]);
  if (shortest.count > 1) {
    out[size++] = '.';
    for (int i = 1; i < shortest.count; ++i)
      out[size++] = static_cast<char>('0' + shortest.digits[i]);
  }
  int exponent = shortest.point - 1;
  out[size++] = 'e';
  out[size++] = exponent < 0 ? '-' : '+';
  if (exponent < 0) exponent = -exponent;
  if (exponent >= 100) out[size++] = static_cast<char>('0' + exponent / 100);
  out[size++] = static_cast<char>('0' + exponent / 10 % 10);
  out[size++] = static_cast<char>('0' + exponent % 10);
  return size;
}

// As %f writes it, with the fewest digits after the point. Digits beyond the shortest ones
// before the point are the value's own: it is then an integer, written exactly.
template <class Float>
int fixed_text(const Decomposed<Float>& value, const ShortestDigits& shortest, char* out) noexcept {
  int size = 0;
  if (shortest.point <= 0) {
    out[size++] = '0';
    out[size++] = '.';
    for (int i = 0; i < -shortest.point; ++i) out[size++] = '0';
    for (int i = 0; i < shortest.count; ++i)
      out[size++] = static_cast<char>('0' + shortest.digits[i]);
    return size;
  }
  if (shortest.point > shortest.count) {
    if (value.exponent > 0) return exact_integer_digits(value, out);
    for (int i = 0; i < shortest.count; ++i)
      out[size++] = static_cast<char>('0' + shortest.digits[i]);
    for (int i = shortest.count; i < shortest.point; ++i) out[size++] = '0';
    return size;
  }
  for (int i = 0; i < shortest.count; ++i) {
    if (i == shortest.point) out[size++] = '.';
    out[size++] = static_cast<char>('0' + shortest.digits[i]);
  }
  return size;
}

// The fewest characters that %f could take for `shortest`: before the point, the value itself
// may have one digit less than its shortest digits suggest (see fixed_text).
int fixed_size_at_least(const ShortestDigits& shortest) noexcept {
  if (shortest.point <= 0) return 2 - shortest.point + shortest.count;
  if (shortest.point > shortest.count) return shortest.point - 1;
  return shortest.count + (shortest.point < shortest.count ? 1 : 0);
}

// %g's choice for the shortest digits: scientific below 10^-4 and from 10^6 on.
bool general_is_scientific(const ShortestDigits& shortest) noexcept {
  const int exponent = shortest.point - 1;
  return exponent < -4 || exponent >= 6;
}

// The shortest text of `number` in `format`; no format means the shorter of fixed and scientific
// (fixed on a tie).
template <class Float>
std::to_chars_result format_shortest(char* first, char* last, Float number,
                                     std::optional<std::chars_format> format) noexcept {
  if (format == std::chars_format::hex) {
    vemt::raise_fault("std::to_chars: the hexadecimal format is not available in module code");
  }
  const Decomposed<Float> value = decompose(number);
  if (number != number) {
    return value.negative ? put(first, last, "-nan", 4) : put(first, last, "nan", 3);
  }
  if (number == std::numeric_limits<Float>::infinity() ||
      number == -std::numeric_limits<Float>::infinity()) {
    return value.negative ? put(first, last, "-inf", 4) : put(first, last, "inf", 3);
  }
  char text[400];
  int size = 0;
  if (value.negative) text[size++] = '-';
  if (value.significand == 0) {
    const bool scientific = format == std::chars_format::scientific;
    std::memcpy(text + size, scientific ? "0e+00" : "0", scientific ? 5 : 1);
    return put(first, last, text, size + (scientific ? 5 : 1));
  }
  const ShortestDigits shortest = shortest_digits(value);
  char scientific[32];
  const int scientific_size = scientific_text(shortest, scientific);
  bool use_fixed = format == std::chars_format::fixed ||
                   (format == std::chars_format::general && !general_is_scientific(shortest));
  if (!format) use_fixed = fixed_size_at_least(shortest) <= scientific_size;
  int fixed_size = -1;
  char fixed[sizeof text];
  if (use_fixed) fixed_size = fixed_text(value, shortest, fixed);
  if (!format && fixed_size > scientific_size) use_fixed = false;
  const char* chosen = use_fixed ? fixed : scientific;
  const int chosen_size = use_fixed ? fixed_size : scientific_size;
  std::memcpy(text + size, chosen, static_cast<std::size_t>(chosen_size));
  return put(first, last, text, size + chosen_size);
}

// --- Formatting with a precision -----------------------------------------------------------

// The exact decimal digits of a finite, non-negative value, most significant first: its integer
// digits, then as many fraction digits as asked for (an integer value has no non-zero ones).
class ExactDigits {
 public:
  template <class Float>
  explicit ExactDigits(const Decomposed<Float>& value) noexcept
      : fraction_(value.significand), fraction_bits_(value.exponent < 0 ? -value.exponent : 0) {
    BigNumber integer(value.significand);
    if (value.exponent >= 0) {
      integer.shift_left(value.exponent);
      fraction_ = BigNumber();
    } else {
      integer.shift_right(fraction_bits_);
      fraction_.keep_low_bits(fraction_bits_);
    }
    char reversed[kMaxIntegerDigits];
    while (!integer.is_zero()) {
      reversed[integer_count_++] = static_cast<char>(integer.divide_small(10));
    }
    for (int i = 0; i < integer_count_; ++i) integer_[i] = reversed[integer_count_ - 1 - i];
  }

  int integer_count() const noexcept { return integer_count_; }

  // The next digit: the integer digits first, then the fraction's.
  char next() noexcept {
    if (position_ < integer_count_) return integer_[position_++];
    ++position_;
    if (fraction_.is_zero()) return 0;
    fraction_.multiply_small(10);
    BigNumber digit = fraction_;
    digit.shift_right(fraction_bits_);
    fraction_.keep_low_bits(fraction_bits_);
    return static_cast<char>(digit.low_word());
  }

  // Whether any digit after the ones taken is non-zero.
  bool rest_is_nonzero() const noexcept {
    for (int i = position_; i < integer_count_; ++i) {
      if (integer_[i] != 0) return true;
    }
    return !fraction_.is_zero();
  }

 private:
  static constexpr int kMaxIntegerDigits = 320;
  char integer_[kMaxIntegerDigits];
  int integer_count_ = 0;
  int position_ = 0;
  BigNumber fraction_;
  int fraction_bits_;
};

// Beyond this many fraction digits every digit of a double is 0.
constexpr int kMaxFractionDigits = 1100;

// Rounded digits: value ~ 0.d1 d2 ... dn * 10^point, with n as asked.
struct RoundedDigits {
  char digits[kMaxFractionDigits + 340];
  int count = 0;
  int point = 0;
};

// Rounds `digits` (all of which were taken from `exact`) to nearest, ties to even, given the next
// digit and whether anything after it is non-zero; a carry out of the first digit moves the point.
void round_digits(RoundedDigits& rounded, ExactDigits& exact) noexcept {
  const char next = exact.next();
  const bool above_half = next > 5 || (next == 5 && exact.rest_is_nonzero());
  const bool tie = next == 5 && !exact.rest_is_nonzero();
  const bool odd = rounded.count > 0 && (rounded.digits[rounded.count - 1] & 1) != 0;
  if (!above_half && !(tie && odd)) return;
  int i = rounded.count - 1;
  for (; i >= 0 && rounded.digits[i] == 9; --i) rounded.digits[i] = 0;
  if (i >= 0) {
    ++rounded.digits[i];
    return;
  }
  // All nines (or no digit at all): 1 followed by zeros, one place higher.
  if (rounded.count > 0) rounded.digits[0] = 1;
  if (rounded.count == 0) rounded.digits[rounded.count++] = 1;
  ++rounded.point;
}

// The digits of `value` up to `fraction_digits` after the point (at most kMaxFractionDigits).
template <class Float>
RoundedDigits fixed_digits(const Decomposed<Float>& value, int fraction_digits) noexcept {
  ExactDigits exact(value);
  RoundedDigits rounded;
  rounded.point = exact.integer_count();
  const int count = exact.integer_count() + fraction_digits;
  while (rounded.count < count) rounded.digits[rounded.count++] = exact.next();
  round_digits(rounded, exact);
  return rounded;
}

// The first `significant` digits of `value` (non-zero), the leading zeros of a fraction skipped.
template <class Float>
RoundedDigits significant_digits(const Decomposed<Float>& value, int significant) noexcept {
  ExactDigits exact(value);
  RoundedDigits rounded;
  rounded.point = exact.integer_count();
  char digit = exact.next();
  while (rounded.point <= 0 && digit == 0) {
    --rounded.point;
    digit = exact.next();
  }
  rounded.digits[rounded.count++] = digit;
  while (rounded.count < significant) rounded.digits[rounded.count++] = exact.next();
  round_digits(rounded, exact);
  return rounded;
}

// Writes into [first, last), refusing what does not fit.
class Output {
 public:
  Output(char* first, char* last) noexcept : at_(first), last_(last) {}
  void put(char c) noexcept {
    if (at_ == last_) {
      full_ = true;
      return;
    }
    *at_++ = c;
  }
  void put_digit(char digit) noexcept { put(static_cast<char>('0' + digit)); }
  void put_zeros(long count) noexcept {
    for (; count > 0 && !full_; --count) put('0');
  }
  bool full() const noexcept { return full_; }
  std::to_chars_result result() const noexcept {
    if (full_) return {last_, std::errc::value_too_large};
    return {at_, std::errc{}};
  }

 private:
  char* at_;
  char* last_;
  bool full_ = false;
};

// %.*f: `digits` holds every digit down to the `precision` place (or down to the last
// possibly non-zero one, zeros follow).
void write_fixed(Output& out, const RoundedDigits& digits, int precision) noexcept {
  if (digits.point <= 0) {
    out.put('0');
  } else {
    for (int i = 0; i < digits.point; ++i) out.put_digit(i < digits.count ? digits.digits[i] : 0);
  }
  if (precision == 0) return;
  out.put('.');
  for (int place = 0; place < precision && !out.full(); ++place) {
    const int index = digits.point + place;
    out.put_digit(index >= 0 && index < digits.count ? digits.digits[index] : 0);
  }
}

// %.*e with `precision` digits after the first.
void write_scientific(Output& out, const RoundedDigits& digits, int precision) noexcept {
  out.put_digit(digits.digits[0]);
  if (precision > 0) out.put('.');
  for (int i = 1; i <= precision && !out.full(); ++i) {
    out.put_digit(i < digits.count ? digits.digits[i] : 0);
  }
  int exponent = digits.point - 1;
  out.put('e');
  out.put(exponent < 0 ? '-' : '+');
  if (exponent < 0) exponent = -exponent;
  if (exponent >= 100) out.put_digit(static_cast<char>(exponent / 100));
  out.put_digit(static_cast<char>(exponent / 10 % 10));
  out.put_digit(static_cast<char>(exponent % 10));
}

// %.*g: the significant digits in fixed form when the exponent is at least -4 and below the
// precision, else in scientific form; trailing zeros of the fraction dropped.
template <class Float>
void write_general(Output& out, const Decomposed<Float>& value, int precision) noexcept {
  const int significant = precision == 0 ? 1 : precision;
  RoundedDigits digits = significant_digits(value, significant);
  while (digits.count > 1 && digits.digits[digits.count - 1] == 0) --digits.count;
  const int exponent = digits.point - 1;
  if (exponent >= -4 && exponent < significant) {
    const int fraction = digits.count - digits.point;
    write_fixed(out, digits, fraction > 0 ? fraction : 0);
  } else {
    write_scientific(out, digits, digits.count - 1);
  }
}

template <class Float>
std::to_chars_result format_with_precision(char* first, char* last, Float number,
                                           std::chars_format format, int precision) noexcept {
  if (format == std::chars_format::hex) {
    vemt::raise_fault("std::to_chars: the hexadecimal format is not available in module code");
  }
  if (precision < 0) precision = 6;  // as printf takes a negative precision
  const Decomposed<Float> value = decompose(number);
  if (number != number || number == std::numeric_limits<Float>::infinity() ||
      number == -std::numeric_limits<Float>::infinity()) {
    return format_shortest(first, last, number, format);
  }
  Output out(first, last);
  if (value.negative) out.put('-');
  if (value.significand == 0) {
    RoundedDigits zero;
    zero.digits[zero.count++] = 0;
    zero.point = 1;
    if (format == std::chars_format::fixed) write_fixed(out, zero, precision);
    if (format == std::chars_format::scientific) write_scientific(out, zero, precision);
    if (format == std::chars_format::general) out.put('0');
    return out.result();
  }
  if (format == std::chars_format::fixed) {
    const int exact_places = precision < kMaxFractionDigits ? precision : kMaxFractionDigits;
    write_fixed(out, fixed_digits(value, exact_places), exact_places);
    out.put_zeros(static_cast<long>(precision) - exact_places);
  } else if (format == std::chars_format::scientific) {
    // Places beyond those any value has digits for are zeros.
    const int exact_places = precision < kMaxFractionDigits ? precision : kMaxFractionDigits;
    write_scientific(out, significant_digits(value, exact_places + 1), precision);
  } else {
    write_general(out, value, precision < kMaxFractionDigits ? precision : kMaxFractionDigits);
  }
  return out.result();
}

}  // namespace

namespace std {

from_chars_result from_chars(const char* first, const char* last, double& value,
                             chars_format format) noexcept {
  return parse(first, last, value, format);
}

from_chars_result from_chars(const char* first, const char* last, float& value,
                             chars_format format) noexcept {
  return parse(first, last, value, format);
}

to_chars_result to_chars(char* first, char* last, double value) noexcept {
  return format_shortest(first, last, value, std::nullopt);
}

to_chars_result to_chars(char* first, char* last, float value) noexcept {
  return format_shortest(first, last, value, std::nullopt);
}

to_chars_result to_chars(char* first, char* last, double value, chars_format format) noexcept {
  return format_shortest(first, last, value, format);
}

to_chars_result to_chars(char* first, char* last, float value, chars_format format) noexcept {
  return format_shortest(first, last, value, format);
}

to_chars_result to_chars(char* first, char* last, double value, chars_format format,
                         int precision) noexcept {
  return format_with_precision(first, last, value, format, precision);
}

to_chars_result to_chars(char* first, char* last, float value, chars_format format,
                         int precision) noexcept {
  return format_with_precision(first, last, value, format, precision);
}

}  // namespace std
