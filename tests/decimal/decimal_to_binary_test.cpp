// The conversion compared bit for bit with the C library's correctly rounded strtod and strtof.
// Doubles are also covered through the JSON reader (tests/json) and std::from_chars in module
// code (tests/module_std); here the texts are handed over as the callers do, with an empty
// integer or fraction part, and floats get their own hard cases.
#include "vemt_decimal/decimal_to_binary.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace vemt_decimal {
namespace {

// `text` is digits, an optional point and digits, and an optional exponent ("e" and a signed
// integer), as the callers have checked it.
DecimalText split(const std::string& text) {
  const char* p = text.c_str();
  DecimalText out{p, p, p, p, 0};
  while (*p >= '0' && *p <= '9') ++p;
  out.integer_end = out.fraction_begin = out.fraction_end = p;
  if (*p == '.') {
    out.fraction_begin = ++p;
    while (*p >= '0' && *p <= '9') ++p;
    out.fraction_end = p;
  }
  if (*p == 'e') out.exponent = std::strtoll(p + 1, nullptr, 10);
  return out;
}

void expect_like_the_c_library(const std::string& text) {
  const DecimalText split_text = split(text);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(decimal_to_double(split_text)),
            std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)))
      << "double " << text;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(decimal_to_float(split_text)),
            std::bit_cast<std::uint32_t>(std::strtof(text.c_str(), nullptr)))
      << "float " << text;
}

TEST(DecimalToBinary, HardCasesOfBothTypes) {
  const char* cases[] = {
      // Empty parts, leading zeros, zeros of any exponent.
      ".5", "5.", "007.2500", "0.000", "0e999999999999", ".0e-999999999999",
      // Exact in float arithmetic, and just past it.
      "16777216", "16777217", "16777219", "1e10", "1e11", "3.0e-10",
      // Halfway between two floats: to even, and off it by a digit far down.
      "1.000000059604644775390625", "1.000000059604644775390626", "1.000000059604644775390624",
      "1.000000178813934326171875",
      "1.0000000596046447753906250000000000000000000000000000000000000000000000001",
      // The float subnormals, their boundaries and their underflow.
      "1.401298464324817e-45", "7.006492321624085e-46", "7.006492321624086e-46", "1.1754942e-38",
      "1.17549435e-38", "1e-46", "1e-50",
      // The largest floats, and halfway to the next power of two: overflow.
      "3.4028234663852886e38", "3.4028235677973362e38", "3.4028235677973366e38", "1e39",
      // Doubles: the subnormal boundary, halfway cases, and beyond the exact tier.
      "2.4703282292062327e-324", "2.4703282292062328e-324", "9007199254740993",
      "1.00000000000000011102230246251565404236316680908203125", "1.7976931348623158e308",
      "1.7976931348623159e308", "123456789012345678901234567890e-30"};
  for (const char* text : cases) expect_like_the_c_library(text);
}

// Random digit strings across and beyond the float range; long ones reach the big decimal.
TEST(DecimalToBinary, RandomDigitStrings) {
  std::mt19937_64 random(24);
  for (int i = 0; i < 20000; ++i) {
    const int count = 1 + static_cast<int>(random() % 30);
    std::string text;
    for (int d = 0; d < count; ++d) text += static_cast<char>('0' + random() % 10);
    text.insert(random() % (text.size() + 1), ".");
    text += "e" + std::to_string(static_cast<int>(random() % 110) - 65);
    expect_like_the_c_library(text);
  }
}

}  // namespace
}  // namespace vemt_decimal
