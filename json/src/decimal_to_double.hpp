// Correctly rounded conversion of a decimal number, as the reader scanned it, to a double.
#pragma once

#include <cstdint>

namespace vemt_json::internal {

// The digits of a number whose syntax the reader has checked: integer digits, fraction digits
// (empty when there is no fraction) and the value of the exponent part (0 when there is none,
// saturated far outside the range of doubles). The sign is not part of it.
struct DecimalText {
  const char* integer_begin;
  const char* integer_end;
  const char* fraction_begin;
  const char* fraction_end;
  std::int64_t exponent;
};

// The magnitude rounded to the nearest double, ties to even: 0 below the smallest subnormal,
// infinity above the largest finite double. Independent of locale and floating-point state
// other than the default rounding mode.
double decimal_to_double(const DecimalText& text);

// The same for w * 10^q with w exact (at most 19 digits), by the fast methods alone, which
// settle all but a tiny share of numbers; false when they cannot.
bool significand_to_double(std::uint64_t w, std::int64_t q, double& out);

}  // namespace vemt_json::internal
