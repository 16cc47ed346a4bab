// Floating-point numbers read by the reader are compared bit for bit with the C library's
// correctly rounded strtod on texts chosen to reach each conversion path: exact small cases,
// the 128-bit approximation, and the big-decimal fallback (long and halfway texts).
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "vemt_json/reader.hpp"

namespace vemt_json {
namespace {

// The number read as the value of a member; NaN when the text was refused.
double read_number(const std::string& number) {
  const ParseResult result = parse_object("{\"v\":" + number + "}");
  if (!result.ok()) return std::nan("");
  const Value& value = result.value().begin()->value;
  if (const double* d = value.as_f64()) return *d;
  return std::nan("");
}

// Checks one text against strtod; texts that overflow must be refused as out of range.
void expect_like_strtod(const std::string& number) {
  const double expected = std::strtod(number.c_str(), nullptr);
  if (std::isinf(expected)) {
    const ParseResult result = parse_object("{\"v\":" + number + "}");
    ASSERT_FALSE(result.ok()) << number;
    EXPECT_EQ(result.error().code, ErrorCode::number_out_of_range) << number;
    return;
  }
  const double actual = read_number(number);
  ASSERT_EQ(std::bit_cast<std::uint64_t>(actual), std::bit_cast<std::uint64_t>(expected))
      << number << ": read " << actual << ", expected " << expected;
}

TEST(Numbers, KnownHardCases) {
  const char* cases[] = {
      "0.1",
      "0.3",
      "3.141592653589793",
      "1e23",
      "8.41e21",
      "5e-324",
      "4.9406564584124654e-324",
      "2.4703282292062327e-324",  // just below half the smallest subnormal: 0
      "2.4703282292062328e-324",  // just above: the smallest subnormal
      "2.2250738585072011e-308",
      "2.2250738585072012e-308",
      "2.2250738585072014e-308",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "1e309",
      "9007199254740993.0",
      "9007199254740992.5",
      "9007199254740994.5",
      "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203124",
      "1.00000000000000011102230246251565404236316680908203126",
      "0.1000000000000000055511151231257827021181583404541015625",
      "7.2057594037927933e16",
      "123456789012345678901234567890e-30",
      "1448997445238699.0",
      "3.0540412E5",
      "1.18575755E-316",
      "4.35250e-323",
      "-0.0",
      "0e999999999999999",
      "1e-999999999999999",
      "100000000000000000000000e-5",
      "0.000000000000000000000000000000000000000000000000000000000000001e60",
      "2."
      "22507385850720113605740979670913197593481954635164564802342610972482222202107694551652952390"
      "81350879141491589130396211068700864386945946455276572074078206217433799881410632673292535522"
      "86881372149012981122451451889849057222307285255133155755015914397476397983411801999323962548"
      "28901710708185069063066665599493827577257201576306269066333264756530000924588831643303777979"
      "18696120494973903778297049050510806099407302629371289589500035837999672072543043602840788957"
      "71796150945516748243471030702609144621572289880258182545180325707018860872113128079512233426"
      "28836862232150377566662250398253433597456888442390026549819838548794829220689472168983109969"
      "83658468140228542433306603398508864458040010349339704275671864433837704860378616227717385456"
      "23065874679014086723327636718751234567890123456789012345678901e-308",
  };
  for (const char* text : cases) expect_like_strtod(text);
}

TEST(Numbers, ShortestFormsOfRandomDoubles) {
  std::mt19937_64 rng(20240601);
  char buffer[64];
  for (int i = 0; i < 40000; ++i) {
    double d;
    do {
      d = std::bit_cast<double>(rng());
    } while (!std::isfinite(d));
    for (const char* format : {"%.16e", "%.15e", "%.14e", "%.17g"}) {
      std::snprintf(buffer, sizeof buffer, format, d);
      // An integral text is read as an integer, not as a double.
      if (std::string_view(buffer).find_first_of(".e") != std::string_view::npos) {
        expect_like_strtod(buffer);
      }
    }
  }
}

TEST(Numbers, RandomDigitStrings) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> digit(0, 9);
  std::uniform_int_distribution<int> length(1, 40);
  std::uniform_int_distribution<int> exponent(-360, 330);
  for (int i = 0; i < 50000; ++i) {
    const int n = length(rng);
    std::string text(1, static_cast<char>('1' + digit(rng) % 9));
    const int point = std::uniform_int_distribution<int>(1, n)(rng);
    for (int k = 1; k < n; ++k) {
      if (k == point) text += '.';
      text += static_cast<char>('0' + digit(rng));
    }
    text += "e" + std::to_string(exponent(rng));
    expect_like_strtod(text);
  }
}

// Exact decimal expansions of the midpoints between neighbouring doubles (exact in the 64-bit
// significand of long double), and the same nudged up by a digit far out: each must round to
// even, or up, exactly as strtod does. These need the big-decimal fallback.
TEST(Numbers, HalfwayCasesNeedingManyDigits) {
  static_assert(LDBL_MANT_DIG >= 64, "needs an x87 long double");
  std::mt19937_64 rng(99);
  static char buffer[1200];
  for (int i = 0; i < 2000; ++i) {
    double d;
    if (i % 4 == 0) {
      d = std::bit_cast<double>(rng() & 0x000FFFFFFFFFFFFF);  // subnormal
    } else {
      do {
        d = std::fabs(std::bit_cast<double>(rng()));
      } while (!std::isfinite(d) || d == DBL_MAX);
    }
    const long double mid =
        (static_cast<long double>(d) + static_cast<long double>(std::nextafter(d, INFINITY))) / 2;
    std::snprintf(buffer, sizeof buffer, "%.800Le", mid);
    std::string text = buffer;
    expect_like_strtod(text);
    const std::size_t e = text.find('e');
    expect_like_strtod(text.substr(0, e) + "1" + text.substr(e));
  }
}

}  // namespace
}  // namespace vemt_json
