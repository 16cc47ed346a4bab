// The module's own floating-point std::to_chars and std::from_chars against the host's standard
// library: the same text for every value, the same value, end and error for every text.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vemt/abi.hpp"

namespace {

// The sanitiser builds run fewer random cases.
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kRandomCases = 1000;
#else
// The double and float formatting tests each draw this many values; texts() runs a quarter as many
// rounds and adds two texts in each, so 10000 here gives 5000 random texts.
constexpr int kRandomCases = 10000;
#endif

// Holds the loaded module and calls its fixture functions, which it looks up by name on each call.
// The handle lives as long as the object, so no pointer taken from it may be used after
// destruction.
class NumberText {
 public:
  // The fuel is set once here and not topped up by format() or parse(), so this one amount has to
  // cover every call made through the object. The handle must be checked first, since symbol()
  // looks names up in it.
  NumberText() : handle_(dlopen(VEMT_NUMBER_TEXT_PATH, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    *symbol<std::int64_t>(vemt::kFuelRemainingSymbol) = std::int64_t{1} << 60;
  }
  // The destructor closes the handle, so a copy would close it a second time for a single dlopen.
  NumberText(const NumberText&) = delete;
  NumberText& operator=(const NumberText&) = delete;
  ~NumberText() { dlclose(handle_); }

  // `format` 0 is the form without a format argument; kNoPrecision, a form without one.
  template <class Float>
  std::string format(Float value, int format, int precision) const {
    using Format = int (*)(Float, int, int, char*, std::size_t);
    // The size of Float picks the fixture, and Float is also the first parameter of the pointer
    // type. The two must agree, because a float and a double are passed differently.
    const auto call = reinterpret_cast<Format>(
        dlsym(handle_, sizeof(Float) == 8 ? "fixture_format_double" : "fixture_format_float"));
    // The longest text asked for is the largest double in fixed form with 1200 places: a sign, 309
    // digits, a point and 1200 digits, 1511 characters. host_format uses the same size, so both
    // sides have equal room.
    char out[2048];
    const int size = call(value, format, precision, out, sizeof out);
    // A negative size means failure and becomes the same "<error>" text host_format returns, so a
    // failure on both sides counts as agreement. The length comes from the call, so no terminator
    // is needed.
    return size < 0 ? "<error>" : std::string(out, static_cast<std::size_t>(size));
  }

  // What one parse gave, in a form that compares exactly. Comparing bits instead of values tells
  // -0 from 0 and lets a NaN equal an identical NaN, which == on floating-point numbers would not.
  struct Parsed {
    std::uint64_t bits;
    int consumed;
    int error;
    bool operator==(const Parsed&) const = default;
  };

  template <class Float>
  Parsed parse(const std::string& text, std::chars_format format) const {
    using Parse = int (*)(const char*, std::size_t, int, Float*, int*);
    const auto call = reinterpret_cast<Parse>(
        dlsym(handle_, sizeof(Float) == 8 ? "fixture_parse_double" : "fixture_parse_float"));
    // std::from_chars leaves its output alone on failure. Starting from 0 here and in host_parse
    // makes the bits of a failed parse comparable instead of arbitrary.
    Float value = 0;
    int error = 0;
    const int consumed = call(text.data(), text.size(), static_cast<int>(format), &value, &error);
    return {bits(value), consumed, error};
  }

 private:
  // For data objects only: static_cast cannot turn the void* into a function pointer, which is why
  // format() and parse() use reinterpret_cast.
  template <class T>
  T* symbol(const char* name) const {
    return static_cast<T*>(dlsym(handle_, name));
  }

  template <class Float>
  static std::uint64_t bits(Float value) {
    // std::bit_cast needs types of equal size, so the branch is chosen at compile time. A float's
    // 32 bits are widened with zeros above them.
    if constexpr (sizeof(Float) == 8) {
      return std::bit_cast<std::uint64_t>(value);
    } else {
      return std::bit_cast<std::uint32_t>(value);
    }
  }

  void* handle_;
};

// Loads the module on first use and keeps it until the program exits, so the tests in this process
// share one handle and one fuel amount.
const NumberText& module() {
  static const NumberText loaded;
  return loaded;
}

// Has to differ from every precision that is really passed on. A plain -1 would not do, because
// forms() tests -1 as a true argument.
constexpr int kNoPrecision = -1000;

template <class Float>
std::string host_format(Float value, int format, int precision) {
  char out[2048];
  const auto chosen = static_cast<std::chars_format>(format);
  // Format 0 is tested first, so its precision is ignored. The first two overloads give the
  // shortest text that reads back as the same value; the third gives the requested precision.
  const std::to_chars_result result =
      format == 0                 ? std::to_chars(out, out + sizeof out, value)
      : precision == kNoPrecision ? std::to_chars(out, out + sizeof out, value, chosen)
                                  : std::to_chars(out, out + sizeof out, value, chosen, precision);
  return result.ec == std::errc{} ? std::string(out, result.ptr) : "<error>";
}

// The form without a format argument, each decimal format without a precision, and each with
// precisions from none to more places than any value has digits for.
struct Form {
  int format;
  int precision;
};

// Gives 31 forms: the plain one, then three formats with ten precision entries each.
std::vector<Form> forms() {
  std::vector<Form> out = {{0, kNoPrecision}};
  for (const std::chars_format format :
       {std::chars_format::fixed, std::chars_format::scientific, std::chars_format::general}) {
    // The smallest double, 2 to the power -1074, has exactly 1074 decimal places, so 1200 also
    // asks for zeros past the last digit.
    for (const int precision : {kNoPrecision, -1, 0, 1, 2, 5, 6, 17, 30, 1200}) {
      out.push_back({static_cast<int>(format), precision});
    }
  }
  return out;
}

template <class Float>
int format_mismatches(const std::vector<Float>& values) {
  static const std::vector<Form> all_forms = forms();
  int mismatches = 0;
  for (const Float value : values) {
    for (const Form& form : all_forms) {
      const std::string expected = host_format(value, form.format, form.precision);
      const std::string actual = module().format(value, form.format, form.precision);
      // The counter moves only on a mismatch, because && skips it otherwise. The first ten are
      // reported in detail, while the returned total still counts the rest.
      if (actual != expected && ++mismatches <= 10) {
        ADD_FAILURE() << "format " << form.format << " precision " << form.precision << ", "
                      << expected.substr(0, 80) << ": " << actual.substr(0, 80);
      }
    }
  }
  return mismatches;
}

template <class Float>
NumberText::Parsed host_parse(const std::string& text, std::chars_format format) {
  Float value = 0;
  const std::from_chars_result result =
      std::from_chars(text.data(), text.data() + text.size(), value, format);
  // The same widening as NumberText::bits, which is private to the class.
  std::uint64_t bits;
  if constexpr (sizeof(Float) == 8) {
    bits = std::bit_cast<std::uint64_t>(value);
  } else {
    bits = std::bit_cast<std::uint32_t>(value);
  }
  return {bits, static_cast<int>(result.ptr - text.data()), static_cast<int>(result.ec)};
}

std::vector<double> edge_doubles() {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.1,
                                0.3,
                                100.0,
                                1e22,
                                1e23,
                                5e-324,
                                2.2250738585072014e-308,
                                2.2250738585072009e-308,
                                std::numeric_limits<double>::max(),
                                9007199254740993.0,
                                std::ldexp(1.0, 60),
                                123456789012345680.0,
                                1e15,
                                1e16,
                                1e17,
                                1e-5,
                                1e-4,
                                0.001,
                                123.456,
                                1.0 / 3.0,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
  // Steps of 7 give 300 exact powers of two, from -1074 up to 1019; those below -1022 are
  // subnormal.
  for (int exponent = -1074; exponent <= 1023; exponent += 7) {
    values.push_back(std::ldexp(1.0, exponent));
  }
  // The bounds keep the results nonzero and finite: 1e-323 is still a subnormal and 1e309 would
  // overflow. A rounding error in std::pow does no harm, since both sides format the same double.
  for (int exponent = -323; exponent <= 308; ++exponent) {
    values.push_back(std::pow(10.0, exponent));
  }
  return values;
}

TEST(NumberText, FormatsEveryDoubleAsTheHostDoes) {
  std::mt19937_64 random(20261221);
  std::vector<double> values = edge_doubles();
  for (int i = 0; i < kRandomCases; ++i) {
    // Random bits spread the values over all exponents, where a uniform draw over the range would
    // almost never give a small one. Infinities may occur; NaNs are dropped.
    const double value = std::bit_cast<double>(random());
    if (!std::isnan(value)) values.push_back(value);
  }
  EXPECT_EQ(format_mismatches(values), 0);
}

TEST(NumberText, FormatsEveryFloatAsTheHostDoes) {
  std::mt19937 random(20261221);
  std::vector<float> values = {0.0F,          -0.0F,       1.0F,  0.1F,  1e-45F,
                               3.4028235e38F, 16777217.0F, 1e10F, 1e-10F};
  for (int i = 0; i < kRandomCases; ++i) {
    // The generator's result type may be wider than 32 bits, so it is narrowed before the bit
    // cast, which needs the size of a float.
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    if (!std::isnan(value)) values.push_back(value);
  }
  EXPECT_EQ(format_mismatches(values), 0);
}

// Texts of every shape: the host's shortest output (round trips), random digit strings with
// random exponents across and beyond the range, long ones next to halfway points, and malformed
// ones.
std::vector<std::string> texts() {
  // Several entries are accepted only in part, so the end position matters as much as the value:
  // general parsing of "1e+" stops after the 1, and of "0x1p3" after the 0.
  std::vector<std::string> out = {"0",
                                  "-0",
                                  "1",
                                  "1.",
                                  ".5",
                                  "-.5e3",
                                  "1e",
                                  "1e+",
                                  "1e-400",
                                  "1e400",
                                  "-1e400",
                                  "2.4703282292062327e-324",
                                  "2.4703282292062328e-324",
                                  "inf",
                                  "-Infinity",
                                  "nan",
                                  "nan(123abc)",
                                  "nan(",
                                  "+1",
                                  "-",
                                  ".",
                                  "e5",
                                  "0x1p3",
                                  "00000000000000000000001234.5e-2",
                                  "1.7976931348623158e308",
                                  "1.7976931348623159e308",
                                  "123456789012345678901234567890"};
  // Halfway between 1 and the next double, with many digits and a last one that tips it.
  const std::string halfway = "1.00000000000000011102230246251565404236316680908203125";
  // An exact tie rounds to the even neighbour, 1. Any nonzero digit after it must give the next
  // double instead, even behind 900 zeros, so a parser that drops late digits is caught.
  out.push_back(halfway);
  out.push_back(halfway + "1");
  out.push_back(halfway + std::string(900, '0') + "1");
  // With the exponent this is just under 1 and rounds to 1. The fixed format does not read the
  // exponent and sees an integer of 851 digits, which is out of range.
  out.push_back("9" + std::string(850, '9') + "e-851");
  std::mt19937_64 random(1221);
  for (int i = 0; i < kRandomCases / 4; ++i) {
    out.push_back(host_format(std::bit_cast<double>(random()), 0, kNoPrecision));
    std::string digits;
    const int count = 1 + static_cast<int>(random() % 25);
    for (int d = 0; d < count; ++d) digits += static_cast<char>('0' + random() % 10);
    // Ranges from 0 to count inclusive, so the point may come before the first digit or after the
    // last.
    const int point = static_cast<int>(random() % (count + 1));
    digits.insert(static_cast<std::size_t>(point), ".");
    // Gives -350 to 349, past both ends of the double range. Half of the texts also get a trailing
    // x, which must be left unconsumed.
    const int exponent = static_cast<int>(random() % 700) - 350;
    out.push_back(digits + "e" + std::to_string(exponent) + (random() % 2 ? "x" : ""));
  }
  return out;
}

TEST(NumberText, ParsesEveryTextAsTheHostDoes) {
  int mismatches = 0;
  for (const std::string& text : texts()) {
    for (const std::chars_format format :
         {std::chars_format::general, std::chars_format::fixed, std::chars_format::scientific}) {
      // Generic so that one lambda serves both types. It captures the counter by reference, so the
      // limit of ten reports holds for the whole test, not for each text.
      const auto check = [&](auto expected, auto actual, const char* type) {
        if (actual != expected && ++mismatches <= 10) {
          ADD_FAILURE() << type << " '" << text.substr(0, 60) << "' format "
                        << static_cast<int>(format) << ": bits " << actual.bits << " end "
                        << actual.consumed << " error " << actual.error << ", expected bits "
                        << expected.bits << " end " << expected.consumed << " error "
                        << expected.error;
        }
      };
      check(host_parse<double>(text, format), module().parse<double>(text, format), "double");
      check(host_parse<float>(text, format), module().parse<float>(text, format), "float");
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
