// Reads ELF64 files without trusting them. Only the parts that decide whether a module may be
// loaded, and what it imports, exports and runs at load time, are read: the header, program
// headers, the dynamic section and its relocations, section headers, the dynamic symbols, their
// versions and notes. This file opens the file and judges its header and segments; the parts
// have files of their own, and all of them read through the bounded reads of elf_bytes.
#include "vemt_host/elf_file.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "elf_bytes.hpp"
#include "elf_machine.hpp"
#include "elf_tables.hpp"

namespace vemt_host {

namespace {

using internal::check_range;
using internal::kThisMachine;
using internal::load;
using internal::not_shared_object;
using internal::truncated;

std::string machine_name(Elf64_Half machine) {
  switch (machine) {
    case EM_X86_64:
      return "x86_64";
    case EM_AARCH64:
      return "aarch64";
    case EM_386:
      return "i386";
    case EM_ARM:
      return "arm";
    case EM_RISCV:
      return "riscv";
    case EM_PPC64:
      return "ppc64";
    case EM_PPC:
      return "ppc";
    case EM_S390:
      return "s390x";
    case EM_MIPS:
      return "mips";
    case EM_SPARCV9:
      return "sparc64";
    default:
      return "ELF machine " + std::to_string(machine);
  }
}

std::string file_type_name(Elf64_Half type) {
  switch (type) {
    case ET_EXEC:
      return "an executable";
    case ET_REL:
      return "a relocatable object file";
    case ET_CORE:
      return "a core dump";
    default:
      return "of ELF type " + std::to_string(type);
  }
}

}  // namespace

vemt::Result<ElfFile> ElfFile::open(std::string_view path) {
  const std::string name(path);
  // Non-blocking, so that a FIFO is refused below instead of waited on.
  const int descriptor = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) return vemt::Error::formatted(std::strerror(errno));
  struct stat info {};
  if (fstat(descriptor, &info) != 0) {
    const int error = errno;
    close(descriptor);
    return vemt::Error::formatted(std::strerror(error));
  }
  ElfFile file(descriptor, static_cast<std::uint64_t>(info.st_size));
  if (S_ISDIR(info.st_mode)) return vemt::Error::fixed("is a directory, not a module file");
  if (!S_ISREG(info.st_mode)) return vemt::Error::fixed("not a regular file");
  if (file.size_ == 0) return not_shared_object("the file is empty");

  vemt::Result<std::string> ident =
      file.read(0, std::min<std::uint64_t>(EI_NIDENT, file.size_), "the ELF identification");
  if (!ident) return std::move(ident).error();
  const std::string& id = ident.value();
  if (id.size() < SELFMAG || id.compare(0, SELFMAG, ELFMAG) != 0) {
    return not_shared_object("not an ELF file");
  }
  if (id.size() < EI_NIDENT) return truncated("the ELF identification", id.size(), file.size_);
  if (id[EI_CLASS] != ELFCLASS64) {
    return vemt::Error::fixed(id[EI_CLASS] == ELFCLASS32
                                  ? "built for 32-bit machines, this machine is 64-bit"
                                  : "damaged: unknown ELF class");
  }
  if (id[EI_DATA] != ELFDATA2LSB) {
    return vemt::Error::fixed(id[EI_DATA] == ELFDATA2MSB
                                  ? "built for big-endian machines, this machine is little-endian"
                                  : "damaged: unknown ELF byte order");
  }
  vemt::Result<std::string> header = file.read(0, sizeof(Elf64_Ehdr), "the ELF header");
  if (!header) return std::move(header).error();
  file.header_ = std::move(header).value();
  return file;
}

ElfFile::ElfFile(int descriptor, std::uint64_t size) noexcept
    : descriptor_(descriptor), size_(size) {}

ElfFile::ElfFile(ElfFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      size_(other.size_),
      header_(std::move(other.header_)) {}

ElfFile& ElfFile::operator=(ElfFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    size_ = other.size_;
    header_ = std::move(other.header_);
  }
  return *this;
}

ElfFile::~ElfFile() {
  if (descriptor_ >= 0) close(descriptor_);
}

vemt::Status ElfFile::loadability_problem() const {
  const auto header = load<Elf64_Ehdr>(header_);
  if (header.e_type != ET_DYN) return not_shared_object("it is " + file_type_name(header.e_type));
  if (header.e_machine != kThisMachine) {
    return vemt::Error::formatted("built for " + machine_name(header.e_machine) +
                                  ", this machine is " + machine_name(kThisMachine));
  }
  vemt::Result<std::string> table = program_headers();
  if (!table) return std::move(table).error();

  bool loadable = false;
  bool dynamic = false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const auto segment = load<Elf64_Phdr>(table.value(), i * sizeof(Elf64_Phdr));
    if (segment.p_type == PT_LOAD) {
      loadable = true;
      const std::string what = "loadable segment " + std::to_string(i);
      if (vemt::Status outside = check_range(segment.p_offset, segment.p_filesz, what, size_)) {
        return outside;
      }
    } else if (segment.p_type == PT_DYNAMIC) {
      dynamic = true;
      if (vemt::Status outside =
              check_range(segment.p_offset, segment.p_filesz, "the dynamic section", size_)) {
        return outside;
      }
    }
  }
  if (!loadable) return not_shared_object("it has no loadable segments");
  if (!dynamic) return not_shared_object("it has no dynamic section");

  // A file without section headers loads; one whose headers lie outside it is damaged.
  if (header.e_shnum != 0) {
    if (vemt::Result<internal::SectionHeaders> found = sections(); !found)
      return std::move(found).error();
  }
  return std::nullopt;
}

}  // namespace vemt_host
