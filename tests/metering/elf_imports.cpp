/*
 * Lists the undefined dynamic symbols of a 64-bit ELF file with their version name and whether
 * they are weak. ElfFile loads the whole file and hands out typed views into its bytes;
 * needed_versions turns the version-needed section into a map from index to name, and
 * dynamic_imports joins that map with the symbol table through the version index array.
 */
#include "elf_imports.hpp"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace vemt_metering_test {

namespace {

class ElfFile {
 public:
  explicit ElfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    if (bytes_.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0) {
      throw std::runtime_error("not an ELF file: " + path);
    }
  }

  // The reference points into bytes_, so it is good only as long as the ElfFile lives. A record
  // that would reach past the end throws.
  template <class T>
  const T& at(std::size_t offset) const {
    if (offset + sizeof(T) > bytes_.size()) throw std::runtime_error("truncated ELF file");
    return *reinterpret_cast<const T*>(bytes_.data() + offset);
  }

  const Elf64_Shdr* section(Elf64_Word type) const {
    const auto& header = at<Elf64_Ehdr>(0);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
      const auto& candidate = at<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr));
      if (candidate.sh_type == type) return &candidate;
    }
    return nullptr;
  }

  // sh_link holds a section index; for the dynamic symbol and version-needed sections it is that
  // of their string table.
  const Elf64_Shdr& linked(const Elf64_Shdr& of) const {
    const auto& header = at<Elf64_Ehdr>(0);
    return at<Elf64_Shdr>(header.e_shoff + of.sh_link * sizeof(Elf64_Shdr));
  }

  std::string string_at(const Elf64_Shdr& table, std::size_t offset) const {
    return std::string(bytes_.data() + table.sh_offset + offset);
  }

 private:
  std::string bytes_;
};

// Version index -> version name, from the version-needed section.
std::map<Elf64_Half, std::string> needed_versions(const ElfFile& elf) {
  std::map<Elf64_Half, std::string> versions;
  const Elf64_Shdr* needed = elf.section(SHT_GNU_verneed);
  if (needed == nullptr) return versions;
  const Elf64_Shdr& strings = elf.linked(*needed);
  std::size_t entry = needed->sh_offset;
  for (unsigned i = 0; i < needed->sh_info; ++i) {
    const auto& file = elf.at<Elf64_Verneed>(entry);
    // vn_aux, vn_next and vna_next are byte offsets from the start of the record that holds them,
    // not from the start of the file.
    std::size_t aux = entry + file.vn_aux;
    for (unsigned j = 0; j < file.vn_cnt; ++j) {
      const auto& version = elf.at<Elf64_Vernaux>(aux);
      versions[version.vna_other] = elf.string_at(strings, version.vna_name);
      aux += version.vna_next;
    }
    entry += file.vn_next;
  }
  return versions;
}

}  // namespace

std::vector<Import> dynamic_imports(const std::string& path) {
  const ElfFile elf(path);
  const Elf64_Shdr* symbols = elf.section(SHT_DYNSYM);
  if (symbols == nullptr) throw std::runtime_error("no dynamic symbols in " + path);
  const Elf64_Shdr& strings = elf.linked(*symbols);
  const Elf64_Shdr* version_indices = elf.section(SHT_GNU_versym);
  const auto versions = needed_versions(elf);

  std::vector<Import> imports;
  const std::size_t count = symbols->sh_size / sizeof(Elf64_Sym);
  // Entry 0 is the reserved null symbol.
  for (std::size_t i = 1; i < count; ++i) {
    const auto& symbol = elf.at<Elf64_Sym>(symbols->sh_offset + i * sizeof(Elf64_Sym));
    if (symbol.st_shndx != SHN_UNDEF) continue;
    Import import{elf.string_at(strings, symbol.st_name), "",
                  ELF64_ST_BIND(symbol.st_info) == STB_WEAK};
    if (version_indices != nullptr) {
      // Entry i belongs to symbol i. The top bit is the hidden flag and not part of the index:
      // 0x8003 means version 3.
      const Elf64_Half index =
          elf.at<Elf64_Half>(version_indices->sh_offset + i * sizeof(Elf64_Half)) & 0x7fff;
      // An index that no needed version uses, such as 1 for an unversioned global symbol, leaves
      // the version empty.
      if (auto found = versions.find(index); found != versions.end())
        import.version = found->second;
    }
    imports.push_back(std::move(import));
  }
  return imports;
}

}  // namespace vemt_metering_test
