// Reading a module file as ELF without trusting it. Every offset and size taken from the file
// is checked against the file's length before it is used, so a damaged or foreign file yields
// an error value, never a read past its end.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemt/error.hpp"

namespace vemt_host {

namespace internal {
struct SectionHeaders;
struct StartFileFunctions;
}  // namespace internal

// One entry of the dynamic symbol table.
struct DynamicSymbol {
  std::string name;
  std::string version;   // for an import, the version it requires (GLIBC_2.2.5, ...), if any
  bool defined = false;  // false for an import, which another library must provide
  bool local = false;    // a local symbol (a section's), neither import nor export
  bool weak = false;
  bool ifunc = false;  // an indirect function, whose resolver runs when the module is loaded
};

// What the dynamic section asks of the loader beyond mapping the file and binding symbols:
// the libraries it loads first, where it looks for them, and the code it runs before the
// module's first call.
struct DynamicSection {
  std::vector<std::string> needed;        // DT_NEEDED, in order
  std::vector<std::string> search_paths;  // DT_RPATH and DT_RUNPATH
  std::vector<std::string> auditors;      // DT_AUDIT, DT_DEPAUDIT, DT_FILTER, DT_AUXILIARY
  bool init_function = false;             // DT_INIT
  std::uint64_t init_array_entries = 0;   // DT_INIT_ARRAYSZ in entries
  std::uint64_t preinit_array_entries = 0;
  std::uint64_t irelative_relocations = 0;  // relocations that call a resolver of the module
};

class ElfFile {
 public:
  // Opens the file and reads its identification and header. Refuses a file that is no ELF
  // file at all, naming what it is instead (empty, a directory, text, ...).
  static vemt::Result<ElfFile> open(std::string_view path);

  ElfFile(ElfFile&& other) noexcept;
  ElfFile& operator=(ElfFile&& other) noexcept;
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;
  ~ElfFile();

  // Why the system loader must not be handed this file, or nothing when it may: a file that is
  // not a shared object of this machine's class, byte order and architecture, or whose program
  // headers, loadable segments, dynamic section or section headers do not lie inside it. The
  // loader would map such a file and fault on the first page past its end.
  vemt::Status loadability_problem() const;

  // The dynamic section as the loader reads it, through the program headers. Refuses a section
  // the loader would follow out of the file: tables, strings or relocation targets outside the
  // loadable segments, relocations of symbols the table does not hold, and section headers
  // whose dynamic symbols are not the ones the loader binds (dynamic_symbols reads those).
  vemt::Result<DynamicSection> dynamic_section() const;

  // The dynamic symbol table, with the version each symbol requires or defines.
  vemt::Result<std::vector<DynamicSymbol>> dynamic_symbols() const;

  // The descriptor of the first note named `owner` with `type`, in any note section; absent
  // when there is none.
  vemt::Result<std::optional<std::string>> find_note(std::string_view owner,
                                                     std::uint32_t type) const;

 private:
  ElfFile(int descriptor, std::uint64_t size) noexcept;
  vemt::Result<std::string> read(std::uint64_t offset, std::uint64_t size,
                                 std::string_view what) const;
  // A table of `count` entries, refused when its entries are not of the expected size.
  vemt::Result<std::string> read_table(std::uint64_t offset, std::uint64_t count,
                                       std::uint64_t entry_size, std::uint64_t expected_entry_size,
                                       std::string_view what) const;
  vemt::Result<internal::SectionHeaders> sections() const;
  vemt::Result<std::string> program_headers() const;
  vemt::Result<std::string> section_bytes(const internal::SectionHeaders& sections,
                                          std::size_t index, std::string_view what) const;
  // The starts of the sections .init and .fini, by the section names.
  vemt::Result<internal::StartFileFunctions> start_file_functions(
      const internal::SectionHeaders& sections) const;
  // Version index -> the library version that imports of that index require.
  vemt::Result<std::map<std::uint16_t, std::string>> import_versions(
      const internal::SectionHeaders& sections) const;

  int descriptor_ = -1;
  std::uint64_t size_ = 0;
  std::string header_;  // the ELF header, as read
};

}  // namespace vemt_host
