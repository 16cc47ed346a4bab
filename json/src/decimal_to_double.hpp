// Correctly rounded conversion of a decimal number, as the reader scanned it, to a double.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemt_json::internal {

// The digits of a number whose syntax the reader has checked: integer digits, fraction digits
// (empty when there is no fraction) and the value of the exponent part (0 when there is none,
// saturated far outside the range of doubles), and the integer and fraction digits read as
// one integer while the reader scanned them (wrapping; exact when there are at most 19
// digits). The sign is not part of it.
struct DecimalText {
  const char* integer_begin;
  const char* integer_end;
  const char* fraction_begin;
  const char* fraction_end;
  std::int64_t exponent;
  std::uint64_t digits;
  std::size_t digit_count;
};

// The magnitude rounded to the nearest double, ties to even: 0 below the smallest subnormal,
// infinity above the largest finite double. Independent of locale and floating-point state
// other than the default rounding mode.
double decimal_to_double(const DecimalText& text);

}  // namespace vemt_json::internal
