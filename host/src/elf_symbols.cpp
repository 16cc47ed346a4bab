// The dynamic symbols as the section headers give them, with the version each one requires of
// a library or defines.
#include <elf.h>

#include <algorithm>
#include <map>

#include "elf_bytes.hpp"
#include "elf_tables.hpp"
#include "elf_versions.hpp"
#include "vemt_host/elf_file.hpp"

namespace vemt_host {

namespace internal {

namespace {

vemt::Error damaged_version_section() {
  return vemt::Error::fixed("damaged: the version-needed section");
}

}  // namespace

vemt::Result<RequiredVersions> required_versions(const std::string& needed, Elf64_Word files,
                                                 const std::string& strings) {
  // Each entry takes room of its own, so a count beyond that is a damaged header, not a loop of
  // billions of steps over the same bytes.
  if (files > needed.size() / sizeof(Elf64_Verneed)) return damaged_version_section();
  RequiredVersions required;
  std::uint64_t entry = 0;
  for (Elf64_Word i = 0; i < files; ++i) {
    if (!holds(needed, entry, sizeof(Elf64_Verneed))) return damaged_version_section();
    const auto file = load<Elf64_Verneed>(needed, entry);
    // The loader reads the library's name of each entry.
    vemt::Result<std::string> library = string_at(strings, file.vn_file);
    if (!library) return std::move(library).error();
    required.libraries.push_back(std::move(library).value());
    std::uint64_t aux = entry + file.vn_aux;
    for (Elf64_Half j = 0; j < file.vn_cnt; ++j) {
      if (!holds(needed, aux, sizeof(Elf64_Vernaux))) return damaged_version_section();
      const auto version = load<Elf64_Vernaux>(needed, aux);
      vemt::Result<std::string> name = string_at(strings, version.vna_name);
      if (!name) return std::move(name).error();
      required.by_index[version.vna_other] = std::move(name).value();
      // The loader follows the links until one is zero, not the counts: both must agree.
      if ((version.vna_next == 0) != (j + 1 == file.vn_cnt)) return damaged_version_section();
      aux += version.vna_next;
    }
    if (file.vn_cnt == 0 || (file.vn_next == 0) != (i + 1 == files)) {
      return damaged_version_section();
    }
    entry += file.vn_next;
  }
  return required;
}

}  // namespace internal

namespace {

using internal::load;
using internal::string_at;

}  // namespace

vemt::Result<std::map<std::uint16_t, std::string>> ElfFile::import_versions(
    const internal::SectionHeaders& sections) const {
  const std::optional<std::size_t> index = sections.first_of_type(SHT_GNU_verneed);
  if (!index) return std::map<std::uint16_t, std::string>();
  const Elf64_Shdr& needed = sections.headers[*index];
  vemt::Result<std::string> entries = section_bytes(sections, *index, "the version-needed section");
  if (!entries) return std::move(entries).error();
  vemt::Result<std::string> strings = section_bytes(sections, needed.sh_link, "the version names");
  if (!strings) return std::move(strings).error();
  vemt::Result<internal::RequiredVersions> required =
      internal::required_versions(entries.value(), needed.sh_info, strings.value());
  if (!required) return std::move(required).error();
  return std::move(required).value().by_index;
}

vemt::Result<std::vector<DynamicSymbol>> ElfFile::dynamic_symbols() const {
  vemt::Result<internal::SectionHeaders> found = sections();
  if (!found) return std::move(found).error();
  const internal::SectionHeaders& all = found.value();
  const std::optional<std::size_t> table = all.first_of_type(SHT_DYNSYM);
  if (!table) return vemt::Error::fixed("it has no dynamic symbol table");
  vemt::Result<std::string> symbols = section_bytes(all, *table, "the dynamic symbols");
  if (!symbols) return std::move(symbols).error();
  vemt::Result<std::string> names =
      section_bytes(all, all.headers[*table].sh_link, "the dynamic symbol names");
  if (!names) return std::move(names).error();
  const std::size_t count = symbols.value().size() / sizeof(Elf64_Sym);

  std::string version_indices;
  if (const std::optional<std::size_t> versym = all.first_of_type(SHT_GNU_versym)) {
    vemt::Result<std::string> indices = section_bytes(all, *versym, "the symbol versions");
    if (!indices) return std::move(indices).error();
    version_indices = std::move(indices).value();
    if (version_indices.size() < count * sizeof(Elf64_Half)) {
      return vemt::Error::fixed("damaged: fewer symbol versions than dynamic symbols");
    }
  }
  vemt::Result<std::map<std::uint16_t, std::string>> versions = import_versions(all);
  if (!versions) return std::move(versions).error();
  // Definitions take the indices from 1 up to their count.
  const std::optional<std::size_t> definitions = all.first_of_type(SHT_GNU_verdef);
  const std::uint64_t defined_versions =
      std::max<std::uint64_t>(definitions ? all.headers[*definitions].sh_info : 0, 1);

  std::vector<DynamicSymbol> result;
  // Entry 0 is the reserved null symbol.
  for (std::size_t i = 1; i < count; ++i) {
    const auto symbol = load<Elf64_Sym>(symbols.value(), i * sizeof(Elf64_Sym));
    vemt::Result<std::string> name = string_at(names.value(), symbol.st_name);
    if (!name) return std::move(name).error();
    DynamicSymbol entry{.name = std::move(name).value(),
                        .version = "",
                        .defined = symbol.st_shndx != SHN_UNDEF,
                        .local = ELF64_ST_BIND(symbol.st_info) == STB_LOCAL,
                        .weak = ELF64_ST_BIND(symbol.st_info) == STB_WEAK,
                        .ifunc = ELF64_ST_TYPE(symbol.st_info) == STT_GNU_IFUNC};
    if (!version_indices.empty()) {
      const std::uint64_t index =
          load<Elf64_Half>(version_indices, i * sizeof(Elf64_Half)) & 0x7fffU;
      const auto version = versions.value().find(index);
      // 0 and 1 are the local and the global version; the loader looks any other up in the
      // versions the file defines or requires, without checking that it is one of them.
      if (index > defined_versions && version == versions.value().end()) {
        return vemt::Error::formatted("damaged: symbol '" + entry.name +
                                      "' has a version the file neither defines nor requires");
      }
      if (entry.defined && index > defined_versions) {
        return vemt::Error::formatted("damaged: symbol '" + entry.name +
                                      "' is defined with a version it requires of a library");
      }
      if (!entry.defined && version != versions.value().end()) entry.version = version->second;
    }
    result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace vemt_host
