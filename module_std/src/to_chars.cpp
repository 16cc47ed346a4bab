// The module's own std::to_chars of float and double, which the standard library keeps out of
// line in its shared library, unmetered; this is module code, metered like the rest of it.
//
// All forms are exact. The shortest formatting finds the shortest digits that parse back to the
// value, the nearest such digits when there are several (Steele and White's free-format method,
// as Burger and Dybvig state it), and writes the fixed or the scientific form, whichever is
// shorter (fixed on a tie), or the form a format asks for (general as %g chooses). Formatting
// with a precision rounds the value's exact decimal digits, ties to even, as printf does. The
// hexadecimal format raises a fault; long double is not provided, so a module that uses it
// imports the library's, and the module check refuses it.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "big_number.hpp"
#include "vemt/fault.hpp"

namespace {

using vemt_module_std::BigNumber;
using vemt_module_std::sum;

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

// --- The shortest forms --------------------------------------------------------------------------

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

// --- Forms with a precision ----------------------------------------------------------------------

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
