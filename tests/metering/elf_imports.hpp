// The undefined dynamic symbols of a shared library, with the version each one requires
// (GLIBC_2.2.5, GLIBCXX_3.4, ...; empty when unversioned).
#pragma once

#include <string>
#include <vector>

namespace vemt_metering_test {

struct Import {
  std::string name;
  std::string version;
  bool weak = false;
};

// Reads the dynamic symbol table of the ELF64 file at `path`. Throws on an unreadable file.
std::vector<Import> dynamic_imports(const std::string& path);

}  // namespace vemt_metering_test
