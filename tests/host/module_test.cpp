// Loading modules: the errors for files that are no module name the file and the symbol.
#include "vemt_host/module.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "vemt_host/module_check.hpp"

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

// Every cut of the shipped module is refused before the system loader maps it, by the loader
// and by the check alike: a cut file would otherwise fault on its first page past the end.
TEST(ModuleTest, RefusesEveryTruncationOfAModule) {
  std::ifstream in(VEMT_MODULE_PATH, std::ios::binary);
  const std::string module{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(module.size(), 4096u);
  std::vector<std::size_t> cuts = {4, 16, 63, 64, 65, 120, 4095, 4096, 4097, module.size() - 1};
  for (std::size_t i = 1; i < 64; ++i) cuts.push_back(module.size() * i / 64);

  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vemt_cut_module_" + std::to_string(getpid()));
  for (const std::size_t cut : cuts) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(module.data(), cut);
    const vemt::Result<vemt_host::Module> loaded = vemt_host::Module::load(path.string());
    ASSERT_FALSE(loaded.ok()) << "cut at " << cut;
    EXPECT_NE(loaded.error().message().find("truncated: "), std::string::npos)
        << "cut at " << cut << ": " << loaded.error().message();
    EXPECT_FALSE(vemt_host::check_module(path.string()).ok()) << "cut at " << cut;
  }
  std::filesystem::remove(path);
}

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
