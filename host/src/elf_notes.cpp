// The notes of a file's note sections, where a module's build note is found.
#include <elf.h>

#include "elf_bytes.hpp"
#include "elf_tables.hpp"
#include "vemt_host/elf_file.hpp"

namespace vemt_host {

namespace {

using internal::holds;
using internal::load;

std::uint64_t aligned(std::uint64_t offset, std::uint64_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

// The descriptor of the note named `owner` with `type` in one note section's bytes.
vemt::Result<std::optional<std::string>> note_in(const std::string& notes, std::uint64_t alignment,
                                                 std::string_view owner, std::uint32_t type) {
  std::uint64_t at = 0;
  while (at < notes.size()) {
    if (!holds(notes, at, sizeof(Elf64_Nhdr))) return vemt::Error::fixed("damaged: a note header");
    const auto header = load<Elf64_Nhdr>(notes, at);
    const std::uint64_t name_at = at + sizeof(Elf64_Nhdr);
    const std::uint64_t descriptor_at = aligned(name_at + header.n_namesz, alignment);
    if (!holds(notes, name_at, header.n_namesz) || !holds(notes, descriptor_at, header.n_descsz)) {
      return vemt::Error::fixed("damaged: a note runs past its section");
    }
    // The name's size counts its terminating NUL.
    const std::string_view name(notes.data() + name_at, header.n_namesz);
    if (header.n_type == type && name.size() == owner.size() + 1 && name.starts_with(owner) &&
        name.back() == '\0') {
      return std::optional<std::string>(notes.substr(descriptor_at, header.n_descsz));
    }
    at = aligned(descriptor_at + header.n_descsz, alignment);
  }
  return std::optional<std::string>();
}

}  // namespace

vemt::Result<std::optional<std::string>> ElfFile::find_note(std::string_view owner,
                                                            std::uint32_t type) const {
  vemt::Result<internal::SectionHeaders> found = sections();
  if (!found) return std::move(found).error();
  const internal::SectionHeaders& all = found.value();
  for (std::size_t i = 0; i < all.headers.size(); ++i) {
    if (all.headers[i].sh_type != SHT_NOTE) continue;
    vemt::Result<std::string> notes = section_bytes(all, i, "a note section");
    if (!notes) return std::move(notes).error();
    // Notes are aligned to 4 bytes, or to 8 in a section that asks for it.
    const std::uint64_t alignment = all.headers[i].sh_addralign == 8 ? 8 : 4;
    vemt::Result<std::optional<std::string>> note = note_in(notes.value(), alignment, owner, type);
    if (!note || note.value()) return note;
  }
  return std::optional<std::string>();
}

}  // namespace vemt_host
