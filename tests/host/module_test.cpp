// Loading modules: the errors for files that are no module name the file and the symbol.
#include "vemt_host/module.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct LoadCase {
  const char* name;
  std::string path;
  std::string expected;  // a part of the error message
};

void PrintTo(const LoadCase& load_case, std::ostream* out) {
  *out << load_case.name;
}

class ModuleLoadErrorTest : public testing::TestWithParam<LoadCase> {};

TEST_P(ModuleLoadErrorTest, NamesTheFileAndTheReason) {
  const LoadCase& param = GetParam();
  const vemt::Result<vemt_host::Module> module = vemt_host::Module::load(param.path);
  ASSERT_FALSE(module.ok());
  const std::string message(module.error().message());
  EXPECT_NE(message.find(param.expected), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ModuleLoadErrorTest,
    testing::Values(
        LoadCase{"MissingFile", "/nonexistent/libmodule.so",
                 "cannot load module '/nonexistent/libmodule.so': No such file or directory"},
        LoadCase{"Directory", "/tmp",
                 "cannot load module '/tmp': is a directory, not a module file"},
        LoadCase{"TextFile", VEMT_TEXT_FILE_PATH,
                 "cannot load module '" VEMT_TEXT_FILE_PATH
                 "': not a shared object: not an ELF file"},
        LoadCase{"ObjectFile", VEMT_OBJECT_FILE_PATH,
                 "cannot load module '" VEMT_OBJECT_FILE_PATH
                 "': not a shared object: it is a relocatable object file"},
        LoadCase{"PlainLibrary", VEMT_PLAIN_LIBRARY_PATH,
                 "module '" VEMT_PLAIN_LIBRARY_PATH "' does not export 'entry_point'"},
        LoadCase{"MissingOneExport", VEMT_PARTIAL_MODULE_PATH,
                 "module '" VEMT_PARTIAL_MODULE_PATH "' does not export '__max_memory_usage'"},
        // A bare name is a file in the current directory, never a system library found
        // through the search path.
        LoadCase{"BareNameIsNoSearch", "libc.so.6",
                 "cannot load module './libc.so.6': No such file or directory"}),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST(ModuleTest, KeepsItsHandleAcrossMoves) {
  vemt::Result<vemt_host::Module> loaded = vemt_host::Module::load(VEMT_MODULE_PATH);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  vemt_host::Module module = std::move(loaded).value();
  vemt_host::Module moved = std::move(module);
  EXPECT_EQ(moved.path(), VEMT_MODULE_PATH);
  moved.set_fuel_remaining(123);
  EXPECT_EQ(moved.fuel_remaining(), 123);
}

}  // namespace
