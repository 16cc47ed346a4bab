// The slow tier of decimal to binary, for the numbers the exact tiers cannot settle (and, for
// doubles, the inline Eisel-Lemire tier neither): more than 19 significant digits, or a product
// too close to a rounding boundary. A big decimal (up to 800 digits plus a "something nonzero
// was dropped" flag, enough to round any double or float exactly) is scaled by powers of two
// until the binary significand can be read off.
#include "vemt_decimal/decimal_to_binary.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace vemt_decimal {
namespace {

// The first 19 significant digits of a number and the power of ten that scales them.
struct Significand {
  std::uint64_t w = 0;
  std::int64_t q = 0;
  bool truncated = false;  // a nonzero digit after the first 19 was left out
};

constexpr int kMaxSignificandDigits = 19;  // any 19 digits fit in 64 bits

Significand read_significand(const DecimalText& text) {
  Significand s;
  s.q = text.exponent;
  int taken = 0;
  const char* p = text.integer_begin;
  while (p != text.integer_end && *p == '0') ++p;
  for (; p != text.integer_end; ++p) {
    if (taken < kMaxSignificandDigits) {
      s.w = s.w * 10 + static_cast<std::uint64_t>(*p - '0');
      ++taken;
    } else {
      ++s.q;
      if (*p != '0') s.truncated = true;
    }
  }
  p = text.fraction_begin;
  if (taken == 0) {
    for (; p != text.fraction_end && *p == '0'; ++p) --s.q;
  }
  for (; p != text.fraction_end; ++p) {
    if (taken < kMaxSignificandDigits) {
      s.w = s.w * 10 + static_cast<std::uint64_t>(*p - '0');
      ++taken;
      --s.q;
    } else if (*p != '0') {
      s.truncated = true;
      break;
    }
  }
  return s;
}

// ---- Tier 3 ---------------------------------------------------------------------------------

// A binary format, and the decimal points beyond which 0.d1d2... * 10^point rounds to 0 (below
// min_point) or overflows (above max_point).
struct BinaryFormat {
  int mantissa_bits;  // explicit significand bits
  int exponent_bias;
  std::int64_t min_point;
  std::int64_t max_point;
};
constexpr BinaryFormat kDouble{kMantissaBits, kExponentBias, -330, 310};
constexpr BinaryFormat kFloat{23, 127, -50, 40};

// A decimal 0.d1d2d3... * 10^decimal_point with at most kMaxDigits digits, no trailing zeros.
class Decimal {
 public:
  explicit Decimal(const DecimalText& text);
  // Consumes the digits; the bits of the nearest value of `format`, ties to even.
  template <const BinaryFormat& format>
  std::uint64_t to_bits();

 private:
  static constexpr int kMaxDigits = 800;
  static constexpr int kMaxShift = 60;  // keeps digit * 2^shift + carry within 64 bits

  void append(char c);
  void trim();
  void shift(int k);  // multiply (k > 0) or divide (k < 0) by 2^|k|
  void shift_left(int k);
  void shift_right(int k);
  std::uint64_t rounded_integer() const;

  int num_digits_ = 0;
  std::int64_t decimal_point_ = 0;
  bool truncated_ = false;  // a nonzero digit was dropped: the value is slightly larger
  std::uint8_t digits_[kMaxDigits];
};

Decimal::Decimal(const DecimalText& text) {
  for (const char* p = text.integer_begin; p != text.integer_end; ++p) {
    if (num_digits_ == 0 && *p == '0') continue;
    append(*p);
    ++decimal_point_;
  }
  for (const char* p = text.fraction_begin; p != text.fraction_end; ++p) {
    if (num_digits_ == 0 && *p == '0') {
      --decimal_point_;
      continue;
    }
    append(*p);
  }
  decimal_point_ += text.exponent;
  trim();
}

void Decimal::append(char c) {
  const auto digit = static_cast<std::uint8_t>(c - '0');
  if (num_digits_ < kMaxDigits) {
    digits_[num_digits_++] = digit;
  } else if (digit != 0) {
    truncated_ = true;
  }
}

void Decimal::trim() {
  while (num_digits_ > 0 && digits_[num_digits_ - 1] == 0) --num_digits_;
}

void Decimal::shift(int k) {
  for (; k > kMaxShift; k -= kMaxShift) shift_left(kMaxShift);
  for (; k < -kMaxShift; k += kMaxShift) shift_right(kMaxShift);
  if (k > 0) shift_left(k);
  if (k < 0) shift_right(-k);
}

void Decimal::shift_left(int k) {
  // Digits of the product, written from the least significant end; the carry adds at most 19.
  std::uint8_t product[kMaxDigits + 20];
  int pos = sizeof product;
  std::uint64_t carry = 0;
  for (int i = num_digits_ - 1; i >= 0; --i) {
    const std::uint64_t n = (std::uint64_t{digits_[i]} << k) + carry;
    product[--pos] = static_cast<std::uint8_t>(n % 10);
    carry = n / 10;
  }
  for (; carry > 0; carry /= 10) product[--pos] = static_cast<std::uint8_t>(carry % 10);
  const int produced = static_cast<int>(sizeof product) - pos;
  decimal_point_ += produced - num_digits_;
  const int kept = produced < kMaxDigits ? produced : kMaxDigits;
  for (int i = kept; i < produced; ++i) {
    if (product[pos + i] != 0) truncated_ = true;
  }
  std::memcpy(digits_, product + pos, static_cast<std::size_t>(kept));
  num_digits_ = kept;
  trim();
}

void Decimal::shift_right(int k) {
  int read = 0;
  int write = 0;
  std::uint64_t n = 0;
  // Take enough leading digits for the first quotient digit to be nonzero.
  for (; (n >> k) == 0; ++read) {
    if (read >= num_digits_) {
      if (n == 0) {
        num_digits_ = 0;
        return;
      }
      while ((n >> k) == 0) {
        n *= 10;
        ++read;
      }
      break;
    }
    n = n * 10 + digits_[read];
  }
  decimal_point_ -= read - 1;
  const std::uint64_t mask = (std::uint64_t{1} << k) - 1;
  for (; read < num_digits_; ++read) {
    digits_[write++] = static_cast<std::uint8_t>(n >> k);
    n = (n & mask) * 10 + digits_[read];
  }
  for (; n > 0; n = (n & mask) * 10) {
    const auto digit = static_cast<std::uint8_t>(n >> k);
    if (write < kMaxDigits) {
      digits_[write++] = digit;
    } else if (digit != 0) {
      truncated_ = true;
    }
  }
  num_digits_ = write;
  trim();
}

std::uint64_t Decimal::rounded_integer() const {
  if (decimal_point_ > 20) return ~std::uint64_t{0};
  const int integer_digits = static_cast<int>(decimal_point_);
  std::uint64_t n = 0;
  int i = 0;
  for (; i < integer_digits && i < num_digits_; ++i) n = n * 10 + digits_[i];
  for (; i < integer_digits; ++i) n *= 10;
  if (integer_digits >= 0 && integer_digits < num_digits_) {
    bool round_up = digits_[integer_digits] >= 5;
    if (digits_[integer_digits] == 5 && integer_digits + 1 == num_digits_) {
      // Exactly halfway as recorded: up if something was dropped, else to even.
      round_up = truncated_ || (integer_digits > 0 && (digits_[integer_digits - 1] & 1) != 0);
    }
    if (round_up) ++n;
  }
  return n;
}

template <const BinaryFormat& format>
std::uint64_t Decimal::to_bits() {
  constexpr int kBias = format.exponent_bias;
  constexpr std::int64_t kInfinite = 2 * kBias + 1;  // biased exponent of infinity
  constexpr std::uint64_t kInfinity = static_cast<std::uint64_t>(kInfinite) << format.mantissa_bits;
  constexpr std::uint64_t kHidden = std::uint64_t{1} << format.mantissa_bits;
  // Largest k with 2^k < 10^n, for scaling by powers of two without overshooting.
  constexpr int kPowerOfTwoBelowTen[] = {1, 3, 6, 9, 13, 16, 19, 23, 26};
  constexpr int kLargeStep = 27;
  auto step = [&](std::int64_t n) {
    return n < static_cast<std::int64_t>(std::size(kPowerOfTwoBelowTen)) ? kPowerOfTwoBelowTen[n]
                                                                         : kLargeStep;
  };

  if (num_digits_ == 0 || decimal_point_ < format.min_point) return 0;
  if (decimal_point_ > format.max_point) return kInfinity;

  // Scale into [1/2, 1), counting the powers of two.
  std::int64_t exponent = 0;
  while (decimal_point_ > 0) {
    const int n = step(decimal_point_);
    shift(-n);
    exponent += n;
  }
  while (decimal_point_ < 0 || (decimal_point_ == 0 && digits_[0] < 5)) {
    const int n = step(-decimal_point_);
    shift(n);
    exponent -= n;
  }
  --exponent;  // now the value is in [1, 2) * 2^exponent

  constexpr std::int64_t kMinExponent = 1 - kBias;
  if (exponent < kMinExponent) {  // subnormal: fewer significand bits
    shift(static_cast<int>(exponent - kMinExponent));
    exponent = kMinExponent;
  }
  if (exponent + kBias >= kInfinite) return kInfinity;

  shift(format.mantissa_bits + 1);
  std::uint64_t mantissa = rounded_integer();
  if (mantissa == kHidden << 1) {  // rounding carried into a new bit
    mantissa >>= 1;
    ++exponent;
    if (exponent + kBias >= kInfinite) return kInfinity;
  }
  const std::int64_t biased = (mantissa & kHidden) != 0 ? exponent + kBias : 0;
  return (mantissa & ~kHidden) | (static_cast<std::uint64_t>(biased) << format.mantissa_bits);
}

}  // namespace

double decimal_to_double(const DecimalText& text) {
  const Significand s = read_significand(text);
  double result = 0.0;
  if (!s.truncated && significand_to_double(s.w, s.q, result)) return result;
  if (s.truncated) {
    // The true significand lies between w and w + 1: settled when both round alike.
    std::uint64_t below = 0;
    std::uint64_t above = 0;
    if (eisel_lemire(s.w, s.q, below) && eisel_lemire(s.w + 1, s.q, above) && below == above) {
      return std::bit_cast<double>(below);
    }
  }
  return std::bit_cast<double>(Decimal(text).to_bits<kDouble>());
}

float decimal_to_float(const DecimalText& text) {
  // Powers of ten that are floats, and the significands a float holds exactly.
  constexpr float kExactFloatPowersOfTen[] = {1e0F, 1e1F, 1e2F, 1e3F, 1e4F, 1e5F,
                                              1e6F, 1e7F, 1e8F, 1e9F, 1e10F};
  constexpr std::int64_t kMaxExactFloatPower = std::size(kExactFloatPowersOfTen) - 1;
  constexpr std::uint64_t kMaxExactFloatSignificand = std::uint64_t{1} << 24;

  const Significand s = read_significand(text);
  if (!s.truncated && s.w == 0) return 0.0F;
  if (!s.truncated && s.w <= kMaxExactFloatSignificand && s.q >= -kMaxExactFloatPower &&
      s.q <= kMaxExactFloatPower) {
    const float exact = static_cast<float>(s.w);
    return s.q < 0 ? exact / kExactFloatPowersOfTen[-s.q] : exact * kExactFloatPowersOfTen[s.q];
  }
  return std::bit_cast<float>(static_cast<std::uint32_t>(Decimal(text).to_bits<kFloat>()));
}

}  // namespace vemt_decimal
