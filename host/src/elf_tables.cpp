/*
 * Turns an ELF file's header tables into lookups by section type and by memory address. Sections
 * go from the file header through sections() into SectionHeaders, whose indices section_bytes
 * resolves to content. Segments come from program header bytes, the kind program_headers()
 * returns, which loaded_segments sorts into Segments for address lookups. A lookup without a match
 * gives nullopt or false, while an unusable table gives an error.
 */
#include "elf_tables.hpp"

#include "elf_bytes.hpp"
#include "vemt_host/elf_file.hpp"

namespace vemt_host {

namespace internal {

std::optional<std::size_t> SectionHeaders::first_of_type(Elf64_Word type) const {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].sh_type == type) return i;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Segments::file_offset(std::uint64_t address,
                                                   std::uint64_t size) const {
  for (const Elf64_Phdr& segment : loads) {
    if (address < segment.p_vaddr) continue;
    const std::uint64_t into = address - segment.p_vaddr;
    // Subtracting avoids the overflow that address + size could have, and the first test keeps the
    // subtraction from wrapping. With p_filesz 0x200 and into 0x1f0, a size of 0x10 fits and 0x11
    // does not.
    if (into <= segment.p_filesz && segment.p_filesz - into >= size) {
      return segment.p_offset + into;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Segments::file_extent(
    std::uint64_t address) const {
  for (const Elf64_Phdr& segment : loads) {
    // Unlike file_offset, this refuses an address just past the file bytes, so a returned size is
    // at least 1.
    if (address < segment.p_vaddr || address - segment.p_vaddr >= segment.p_filesz) continue;
    const std::uint64_t into = address - segment.p_vaddr;
    return std::pair{segment.p_offset + into, segment.p_filesz - into};
  }
  return std::nullopt;
}

bool Segments::maps(std::uint64_t address, std::uint64_t size, Elf64_Word flags) const {
  for (const Elf64_Phdr& segment : loads) {
    // With flags 0 the mask test passes for every segment.
    if (address < segment.p_vaddr || (segment.p_flags & flags) != flags) continue;
    const std::uint64_t into = address - segment.p_vaddr;
    // p_memsz also covers zero-filled memory that the file doesn't hold, so an address can be
    // mapped here and still have no file_offset.
    if (into <= segment.p_memsz && segment.p_memsz - into >= size) return true;
  }
  return false;
}

vemt::Result<Segments> loaded_segments(const std::string& program_headers) {
  Segments segments;
  bool dynamic = false;
  // Steps by whole entries, so the size must be a multiple of sizeof(Elf64_Phdr).
  for (std::size_t at = 0; at < program_headers.size(); at += sizeof(Elf64_Phdr)) {
    const auto segment = load<Elf64_Phdr>(program_headers, at);
    if (segment.p_type == PT_LOAD) segments.loads.push_back(segment);
    if (segment.p_type == PT_DYNAMIC && !dynamic) {
      segments.dynamic = segment;
      dynamic = true;
    }
  }
  if (!dynamic) return not_shared_object("it has no dynamic section");
  return segments;
}

}  // namespace internal

vemt::Result<std::string> ElfFile::program_headers() const {
  const auto header = internal::load<Elf64_Ehdr>(header_);
  if (header.e_phnum == 0) return internal::not_shared_object("it has no program headers");
  return read_table(header.e_phoff, header.e_phnum, header.e_phentsize, sizeof(Elf64_Phdr),
                    "the program headers");
}

vemt::Result<internal::SectionHeaders> ElfFile::sections() const {
  const auto header = internal::load<Elf64_Ehdr>(header_);
  if (header.e_shnum == 0) return vemt::Error::fixed("it has no section headers");
  vemt::Result<std::string> table = read_table(header.e_shoff, header.e_shnum, header.e_shentsize,
                                               sizeof(Elf64_Shdr), "the section headers");
  if (!table) return std::move(table).error();
  internal::SectionHeaders sections;
  // File order is kept because sh_link values index this vector.
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    sections.headers.push_back(internal::load<Elf64_Shdr>(table.value(), i * sizeof(Elf64_Shdr)));
  }
  return sections;
}

vemt::Result<std::string> ElfFile::section_bytes(const internal::SectionHeaders& sections,
                                                 std::size_t index, std::string_view what) const {
  // The index may be an sh_link read from the file, so it is checked before use.
  if (index >= sections.headers.size()) {
    return vemt::Error::formatted("damaged: " + std::string(what) + " is section " +
                                  std::to_string(index) + " of " +
                                  std::to_string(sections.headers.size()));
  }
  const Elf64_Shdr& section = sections.headers[index];
  // Such a section takes no room in the file; its sh_size describes memory only.
  if (section.sh_type == SHT_NOBITS) return std::string();
  return read(section.sh_offset, section.sh_size, what);
}

}  // namespace vemt_host
