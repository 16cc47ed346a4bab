// The imports allow-list, the build note's text, and checking module files without loading them.
#include "vemt_host/module_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using vemt_host::DynamicSymbol;

// One row of the table: a symbol as a module would import it, and the start of the hint expected
// for it. A missing hint_start differs from an empty one, which any hint would match.
struct ImportCase {
  const char* name;
  DynamicSymbol symbol;
  std::optional<std::string_view> hint_start;  // absent: the import is allowed
};

// GoogleTest finds this overload through the argument's type, so it has to stay in the namespace
// of ImportCase. Without it a failure would print the row as raw bytes.
void PrintTo(const ImportCase& import_case, std::ostream* out) {
  *out << import_case.name;
}

class ImportHintTest : public testing::TestWithParam<ImportCase> {};

TEST_P(ImportHintTest, AllowsOrSaysWhatToDo) {
  const ImportCase& param = GetParam();
  const std::optional<std::string_view> hint = vemt_host::import_hint(param.symbol);
  if (!param.hint_start) {
    // The streamed *hint is evaluated only when the expectation fails, and then hint holds a
    // value.
    EXPECT_EQ(hint, std::nullopt) << *hint;
  } else {
    // Has to be an ASSERT: it leaves the test on an empty hint, which the next line would
    // dereference.
    ASSERT_NE(hint, std::nullopt);
    // Only the start is compared, so one row can expect "it allocates" and another the longer "it
    // allocates or releases".
    EXPECT_TRUE(hint->starts_with(*param.hint_start)) << *hint;
  }
}

// Builds the symbol of a row. Imports are strong unless a row says otherwise.
DynamicSymbol import(const char* name, const char* version, bool weak = false) {
  return {.name = name, .version = version, .weak = weak};
}

// Neighbouring rows differ in one property to show what decides. __gmon_start__ without a version
// is allowed when weak and refused when strong; printf and fopen are both GLIBC_2.2.5, yet only
// printf is allowed; malloc gets its hint with or without a version.
INSTANTIATE_TEST_SUITE_P(
    Imports, ImportHintTest,
    testing::Values(
        ImportCase{"Printf", import("printf", "GLIBC_2.2.5"), std::nullopt},
        ImportCase{"Exit", import("exit", "GLIBC_2.2.5"), std::nullopt},
        ImportCase{"Memcpy", import("memcpy", "GLIBC_2.14"), std::nullopt},
        ImportCase{"TlsGetAddr", import("__tls_get_addr", "GLIBC_2.3"), std::nullopt},
        ImportCase{"SharedAllocator", import("vemt_alloc", ""), std::nullopt},
        ImportCase{"Throw", import("__cxa_throw", "CXXABI_1.3"), std::nullopt},
        ImportCase{"TypeInfo", import("_ZTIi", "CXXABI_1.3"), std::nullopt},
        ImportCase{"Unwinder", import("_Unwind_Resume", "GCC_3.0"), std::nullopt},
        ImportCase{"WeakStartFile", import("__gmon_start__", "", true), std::nullopt},
        ImportCase{"Malloc", import("malloc", "GLIBC_2.2.5"), "it allocates"},
        ImportCase{"UnversionedMalloc", import("malloc", ""), "it allocates"},
        ImportCase{"Free", import("free", "GLIBC_2.2.5"), "it allocates or releases"},
        ImportCase{"RuntimeNew", import("_Znwm", "GLIBCXX_3.4"), "the C++ runtime's global"},
        ImportCase{"RuntimeDelete", import("_ZdlPvm", "CXXABI_1.3.9"), "the C++ runtime's global"},
        ImportCase{"ThrowHelper", import("_ZSt20__throw_length_errorPKc", "GLIBCXX_3.4"),
                   "this error helper"},
        ImportCase{"StandardLibraryCode",
                   import("_ZSt18_Rb_tree_incrementPSt18_Rb_tree_node_base", "GLIBCXX_3.4"),
                   "code of the shared C++ standard library"},
        ImportCase{"SystemCall", import("fopen", "GLIBC_2.2.5"), "a C library function"},
        ImportCase{"StrongStartFileName", import("__gmon_start__", ""), "no host provides"},
        ImportCase{"OtherLibrary", import("deflate", "ZLIB_1.2.0"), "no host provides"}),
    [](const testing::TestParamInfo<ImportCase>& info) { return info.param.name; });

// A line is split at its first equals sign, so "pass=metering=2" gives the key "pass" and the
// value "metering=2". The blank line adds no entry, and "flags=" keeps its key with an empty
// value.
TEST(BuildFingerprintTest, ReadsKeyValueLinesInOrder) {
  const vemt::Result<vemt_host::BuildFingerprint> read =
      vemt_host::parse_build_fingerprint("compiler=clang 14\npass=metering=2\n\nflags=\n");
  ASSERT_TRUE(read.ok()) << read.error().message();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"compiler", "clang 14"}, {"pass", "metering=2"}, {"flags", ""}};
  EXPECT_EQ(read.value().entries, expected);

  // A C string's NUL at the end is no part of the text.
  EXPECT_EQ(vemt_host::parse_build_fingerprint(std::string_view("a=b\0", 4)).value().entries,
            (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
}

// Lines are counted from 1 and the refused line is quoted in the message. An empty key is refused,
// although an empty value is accepted.
TEST(BuildFingerprintTest, RefusesALineThatIsNotKeyValue) {
  for (const auto& [text, message] : std::initializer_list<std::pair<const char*, const char*>>{
           {"a=b\nno equals sign", "build note: line 2 is not key=value: 'no equals sign'"},
           {"=value", "build note: line 1 is not key=value: '=value'"}}) {
    const vemt::Result<vemt_host::BuildFingerprint> read = vemt_host::parse_build_fingerprint(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().message(), message);
  }
}

}  // namespace
