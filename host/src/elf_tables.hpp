// The two tables through which an ELF file describes itself: the section headers, which tools
// read, and the segments of the program headers, which the loader maps.
#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vemt/error.hpp"

namespace vemt_host::internal {

struct SectionHeaders {
  std::vector<Elf64_Shdr> headers;

  // The index of the first section of `type`.
  std::optional<std::size_t> first_of_type(Elf64_Word type) const;
};

// The loadable segments and the dynamic segment, as the loader maps them.
struct Segments {
  std::vector<Elf64_Phdr> loads;
  Elf64_Phdr dynamic{};

  // The file offset of the `size` bytes at `address`, when a loadable segment holds all of them
  // in the file.
  std::optional<std::uint64_t> file_offset(std::uint64_t address, std::uint64_t size) const;

  // The bytes that a loadable segment holds in the file from `address` on: their offset and
  // size.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file_extent(std::uint64_t address) const;

  // Whether a loadable segment's memory holds all of the `size` bytes at `address` (one with
  // all of `flags`: PF_W for a writable one, PF_X for code).
  bool maps(std::uint64_t address, std::uint64_t size, Elf64_Word flags = 0) const;
};

// The segments of the program headers' bytes; refused without a dynamic segment. Of several
// dynamic segments the loader takes the first.
vemt::Result<Segments> loaded_segments(const std::string& program_headers);

}  // namespace vemt_host::internal
