// Correctly rounded conversion of decimal text to binary floating point, for every reader of
// numbers in module code and on hosts alike: the JSON reader and the module's std::from_chars.
// One converter means one rounding everywhere, whatever reads the number.
//
// Doubles take three tiers:
//  1. exact: at most 2^53 in the significand and a power of ten that is itself a double, so one
//     IEEE multiplication or division rounds once and correctly;
//  2. Eisel-Lemire: the first 19 significant digits times a 128-bit approximation of the power
//     of five; decides almost every number, and says so when it cannot;
//  3. a big decimal (decimal_to_binary.cpp) for the rest.
// The first two are inline, so that reading a typical number makes no call: in a metered build
// every call that returns costs a commit. Floats take the exact tier, with float arithmetic,
// and then the big decimal.
#pragma once

#include <bit>
#include <cstdint>
#include <iterator>

namespace vemt_decimal {

// The digits of a number whose syntax the caller has checked: integer digits, fraction digits
// (either may be empty, not both) and the value of the exponent part (0 when there is none,
// saturated far outside the range of doubles). The sign is not part of it.
struct DecimalText {
  const char* integer_begin;
  const char* integer_end;
  const char* fraction_begin;
  const char* fraction_end;
  std::int64_t exponent;
};

// The magnitude rounded to the nearest double (float), ties to even: 0 below the smallest
// subnormal, infinity above the largest finite value. Independent of locale and floating-point
// state other than the default rounding mode.
double decimal_to_double(const DecimalText& text);
float decimal_to_float(const DecimalText& text);

inline constexpr int kMantissaBits = 52;  // explicit significand bits of a double
inline constexpr int kExponentBias = 1023;
inline constexpr std::int64_t kInfinitePower = 0x7FF;  // biased exponent of infinity
inline constexpr std::uint64_t kInfinityBits = std::uint64_t{0x7FF} << kMantissaBits;
inline constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << kMantissaBits;

// ---- Tier 1 ---------------------------------------------------------------------------------

inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr std::int64_t kMaxExactPower = std::size(kExactPowersOfTen) - 1;

// ---- Tier 2 ---------------------------------------------------------------------------------

// below: any 19-digit significand rounds to 0
inline constexpr std::int64_t kSmallestPowerOfTen = -342;
// above: any nonzero significand overflows
inline constexpr std::int64_t kLargestPowerOfTen = 308;

struct Pow5 {
  std::uint64_t high;
  std::uint64_t low;
};
inline constexpr Pow5 kPowersOfFive[] = {
#include "pow5_table.inc"
};
static_assert(std::size(kPowersOfFive) == kLargestPowerOfTen - kSmallestPowerOfTen + 1);

struct U128 {
  std::uint64_t high;
  std::uint64_t low;
};

[[gnu::always_inline]] inline U128 multiply(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return {static_cast<std::uint64_t>(r >> 64), static_cast<std::uint64_t>(r)};
}

// floor(q * log2(10)) + 63, exact for |q| <= 1700.
[[gnu::always_inline]] inline std::int64_t binary_exponent_of_power_of_ten(std::int64_t q) {
  return ((217706 * q) >> 16) + 63;
}

// Bits of the double nearest to w * 10^q (w nonzero), or false where the 128-bit product
// cannot settle the rounding.
[[gnu::always_inline]] inline bool eisel_lemire(std::uint64_t w, std::int64_t q,
                                                std::uint64_t& bits) {
  if (q < kSmallestPowerOfTen) {
    bits = 0;
    return true;
  }
  if (q > kLargestPowerOfTen) {
    bits = kInfinityBits;
    return true;
  }
  const int lz = std::countl_zero(w);
  w <<= lz;
  const Pow5& power = kPowersOfFive[q - kSmallestPowerOfTen];
  U128 product = multiply(w, power.high);
  // The bits below the significand plus rounding bit are all ones: the truncated low half of
  // the power may still carry into them.
  constexpr std::uint64_t kPrecisionMask = ~std::uint64_t{0} >> (kMantissaBits + 3);
  if ((product.high & kPrecisionMask) == kPrecisionMask) {
    const U128 second = multiply(w, power.low);
    product.low += second.high;
    if (second.high > product.low) ++product.high;
  }
  // Outside the exponents where the table entry is exact, a product whose low word is all ones
  // may lie on either side of a rounding boundary.
  if (product.low == ~std::uint64_t{0} && (q < -27 || q > 55)) return false;

  const int upper_bit = static_cast<int>(product.high >> 63);
  const int shift = upper_bit + 64 - kMantissaBits - 3;
  std::uint64_t mantissa = product.high >> shift;
  std::int64_t power2 = binary_exponent_of_power_of_ten(q) + upper_bit - lz + kExponentBias;

  if (power2 <= 0) {  // subnormal, or rounds up to the smallest normal
    if (-power2 + 1 >= 64) {
      bits = 0;
      return true;
    }
    mantissa >>= -power2 + 1;
    mantissa += mantissa & 1;
    mantissa >>= 1;
    bits = mantissa;  // a carry into the hidden bit makes it the smallest normal
    return true;
  }
  // Exactly halfway between two doubles (possible only for small powers, where the product is
  // exact): round to even instead of up.
  if (product.low <= 1 && q >= -4 && q <= 23 && (mantissa & 3) == 1 &&
      (mantissa << shift) == product.high) {
    mantissa &= ~std::uint64_t{1};
  }
  mantissa += mantissa & 1;
  mantissa >>= 1;
  if (mantissa >= (kHiddenBit << 1)) {
    mantissa = kHiddenBit;
    ++power2;
  }
  if (power2 >= kInfinitePower) {
    bits = kInfinityBits;
    return true;
  }
  bits = (mantissa & ~kHiddenBit) | (static_cast<std::uint64_t>(power2) << kMantissaBits);
  return true;
}

// The same as decimal_to_double for w * 10^q with w exact (at most 19 digits), by the first two
// tiers alone, which settle all but a tiny share of numbers; false when they cannot.
[[gnu::always_inline]] inline bool significand_to_double(std::uint64_t w, std::int64_t q,
                                                         double& out) {
  if (w == 0) {
    out = 0.0;
    return true;
  }
  if (w <= (std::uint64_t{1} << 53) && q >= -kMaxExactPower && q <= kMaxExactPower) {
    const double exact = static_cast<double>(w);
    out = q < 0 ? exact / kExactPowersOfTen[-q] : exact * kExactPowersOfTen[q];
    return true;
  }
  std::uint64_t bits = 0;
  if (!eisel_lemire(w, q, bits)) return false;
  out = std::bit_cast<double>(bits);
  return true;
}

}  // namespace vemt_decimal
