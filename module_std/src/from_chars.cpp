// The module's own std::from_chars of float and double, which the standard library keeps out
// of line in its shared library, unmetered; this is module code, metered like the rest of it.
//
// It accepts what the library's accepts (an optional minus, inf, infinity, nan with an optional
// "(chars)", digits with at most one point and, unless the format is fixed, an exponent part)
// and finds where the digits lie; the rounding, to nearest and ties to even, is the one exact
// decimal-to-binary conversion (vemt_decimal) that the JSON reader uses too. A value that
// overflows, or that is not zero and rounds to zero, is reported out of range and not stored.
// The hexadecimal format raises a fault; long double is not provided, so a module that uses it
// imports the library's, and the module check refuses it.
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "vemt/fault.hpp"
#include "vemt_decimal/decimal_to_binary.hpp"

namespace {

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

}  // namespace std
