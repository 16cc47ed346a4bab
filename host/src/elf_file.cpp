// Reads ELF64 files with pread and checks every range against the file's length first. Only
// the parts that decide whether a module may be loaded, and what it imports, exports and runs
// at load time, are read: the header, program headers, the dynamic section and its
// relocations, section headers, the dynamic symbols, their versions and notes.
//
// It is longer than the tree's other files because it is one reader: every part is read with
// the same bounded reads and checked against the same segments the loader maps, and a damaged
// file must be refused by the reader of whichever part the damage is in. Splitting it would put
// those bounded reads behind a header for the rest of the host library to reach around.
#include "vemt_host/elf_file.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "vemt/abi.hpp"

namespace vemt_host {

// A host reads the 64-bit form only; a 32-bit file is refused as built for other machines.
static_assert(sizeof(void*) == 8, "the host reads ELF64 files");

namespace {

// The relocation that makes the loader call a resolver function of the file and store what it
// returns: the indirect functions' way of running code at load time.
#if defined(__x86_64__)
constexpr Elf64_Half kThisMachine = EM_X86_64;
constexpr Elf64_Word kIndirectRelocation = R_X86_64_IRELATIVE;
#elif defined(__aarch64__)
constexpr Elf64_Half kThisMachine = EM_AARCH64;
constexpr Elf64_Word kIndirectRelocation = R_AARCH64_IRELATIVE;
#elif defined(__riscv)
constexpr Elf64_Half kThisMachine = EM_RISCV;
constexpr Elf64_Word kIndirectRelocation = R_RISCV_IRELATIVE;
#elif defined(__powerpc64__)
constexpr Elf64_Half kThisMachine = EM_PPC64;
constexpr Elf64_Word kIndirectRelocation = R_PPC64_IRELATIVE;
#elif defined(__s390x__)
constexpr Elf64_Half kThisMachine = EM_S390;
constexpr Elf64_Word kIndirectRelocation = R_390_IRELATIVE;
#else
#error "unknown machine: add its ELF machine number"
#endif

bool is_relative_relocation(Elf64_Word type) {
#if defined(__x86_64__)
  return type == R_X86_64_RELATIVE;
#else
  (void)type;
  return true;
#endif
}

// The relocations a module's link leaves for the loader, each a word written in place. Others
// copy data of a size the symbol gives (R_X86_64_COPY) or patch code; the loader applies them
// without checking their targets.
bool is_module_relocation(Elf64_Word type) {
#if defined(__x86_64__)
  switch (type) {
    case R_X86_64_NONE:
    case R_X86_64_64:
    case R_X86_64_GLOB_DAT:
    case R_X86_64_JUMP_SLOT:
    case R_X86_64_RELATIVE:
    case R_X86_64_DTPMOD64:
    case R_X86_64_DTPOFF64:
    case R_X86_64_TPOFF64:
      return true;
    default:
      return false;
  }
#else
  (void)type;
  return true;
#endif
}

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

template <class T>
T load(const std::string& bytes, std::size_t offset = 0) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The end of [offset, offset + size), or absent when that overflows.
std::optional<std::uint64_t> range_end(std::uint64_t offset, std::uint64_t size) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, size, &end)) return std::nullopt;
  return end;
}

vemt::Error truncated(std::string_view what, std::optional<std::uint64_t> end,
                      std::uint64_t file_size) {
  const std::string where =
      end ? "ends at byte " + std::to_string(*end) : "lies beyond any file size";
  return vemt::Error::formatted("truncated: " + std::string(what) + " " + where +
                                ", the file has " + std::to_string(file_size) + " bytes");
}

vemt::Status check_range(std::uint64_t offset, std::uint64_t size, std::string_view what,
                         std::uint64_t file_size) {
  const std::optional<std::uint64_t> end = range_end(offset, size);
  if (!end || *end > file_size) return truncated(what, end, file_size);
  return std::nullopt;
}

vemt::Error not_shared_object(std::string_view why) {
  return vemt::Error::formatted("not a shared object: " + std::string(why));
}

// The module's exported variables, which the host writes.
bool is_meter(std::string_view name) {
  for (const char* meter :
       {vemt::kFuelRemainingSymbol, vemt::kRuntimeSignatureSymbol, vemt::kCurrMemoryUsageSymbol,
        vemt::kTotalMemoryUsageSymbol, vemt::kMaxMemoryUsageSymbol}) {
    if (name == meter) return true;
  }
  return false;
}

// The NUL-terminated string at `offset` of a string table.
vemt::Result<std::string> string_at(const std::string& table, std::uint64_t offset) {
  const std::size_t end = offset < table.size() ? table.find('\0', offset) : std::string::npos;
  if (end == std::string::npos) {
    return vemt::Error::formatted("damaged: a name at offset " + std::to_string(offset) +
                                  " runs past its string table");
  }
  return table.substr(offset, end - offset);
}

}  // namespace

struct ElfFile::Sections {
  std::vector<Elf64_Shdr> headers;

  // The index of the first section of `type`.
  std::optional<std::size_t> first_of_type(Elf64_Word type) const {
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (headers[i].sh_type == type) return i;
    }
    return std::nullopt;
  }
};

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

vemt::Result<std::string> ElfFile::read(std::uint64_t offset, std::uint64_t size,
                                        std::string_view what) const {
  if (vemt::Status outside = check_range(offset, size, what, size_)) return std::move(*outside);
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got =
        pread(descriptor_, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return vemt::Error::formatted("cannot read: " + std::string(std::strerror(errno)));
    // The file shrank since it was opened.
    if (got == 0) return truncated(what, range_end(offset, size), offset + done);
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

vemt::Result<std::string> ElfFile::read_table(std::uint64_t offset, std::uint64_t count,
                                              std::uint64_t entry_size,
                                              std::uint64_t expected_entry_size,
                                              std::string_view what) const {
  if (entry_size != expected_entry_size) {
    return vemt::Error::formatted("damaged: " + std::string(what) + " have entries of " +
                                  std::to_string(entry_size) + " bytes, not " +
                                  std::to_string(expected_entry_size));
  }
  return read(offset, count * entry_size, what);
}

vemt::Result<std::string> ElfFile::program_headers() const {
  const auto header = load<Elf64_Ehdr>(header_);
  if (header.e_phnum == 0) return not_shared_object("it has no program headers");
  return read_table(header.e_phoff, header.e_phnum, header.e_phentsize, sizeof(Elf64_Phdr),
                    "the program headers");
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
    if (vemt::Result<Sections> found = sections(); !found) return std::move(found).error();
  }
  return std::nullopt;
}

vemt::Result<ElfFile::Sections> ElfFile::sections() const {
  const auto header = load<Elf64_Ehdr>(header_);
  if (header.e_shnum == 0) return vemt::Error::fixed("it has no section headers");
  vemt::Result<std::string> table = read_table(header.e_shoff, header.e_shnum, header.e_shentsize,
                                               sizeof(Elf64_Shdr), "the section headers");
  if (!table) return std::move(table).error();
  Sections sections;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    sections.headers.push_back(load<Elf64_Shdr>(table.value(), i * sizeof(Elf64_Shdr)));
  }
  return sections;
}

vemt::Result<std::string> ElfFile::section_bytes(const Sections& sections, std::size_t index,
                                                 std::string_view what) const {
  if (index >= sections.headers.size()) {
    return vemt::Error::formatted("damaged: " + std::string(what) + " is section " +
                                  std::to_string(index) + " of " +
                                  std::to_string(sections.headers.size()));
  }
  const Elf64_Shdr& section = sections.headers[index];
  if (section.sh_type == SHT_NOBITS) return std::string();
  return read(section.sh_offset, section.sh_size, what);
}

namespace {

vemt::Error damaged_version_section() {
  return vemt::Error::fixed("damaged: the version-needed section");
}

bool holds(const std::string& bytes, std::uint64_t offset, std::size_t size) {
  return offset <= bytes.size() && bytes.size() - offset >= size;
}

// Version index -> version name, from the version-needed section: which library version each
// import requires.
vemt::Result<std::map<Elf64_Half, std::string>> needed_versions(const std::string& needed,
                                                                Elf64_Word files,
                                                                const std::string& strings) {
  // Each entry takes room of its own, so a count beyond that is a damaged header, not a loop of
  // billions of steps over the same bytes.
  if (files > needed.size() / sizeof(Elf64_Verneed)) return damaged_version_section();
  std::map<Elf64_Half, std::string> versions;
  std::uint64_t entry = 0;
  for (Elf64_Word i = 0; i < files; ++i) {
    if (!holds(needed, entry, sizeof(Elf64_Verneed))) return damaged_version_section();
    const auto file = load<Elf64_Verneed>(needed, entry);
    // The loader reads the library's name of each entry.
    if (vemt::Result<std::string> library = string_at(strings, file.vn_file); !library) {
      return std::move(library).error();
    }
    std::uint64_t aux = entry + file.vn_aux;
    for (Elf64_Half j = 0; j < file.vn_cnt; ++j) {
      if (!holds(needed, aux, sizeof(Elf64_Vernaux))) return damaged_version_section();
      const auto version = load<Elf64_Vernaux>(needed, aux);
      vemt::Result<std::string> name = string_at(strings, version.vna_name);
      if (!name) return std::move(name).error();
      versions[version.vna_other] = std::move(name).value();
      // The loader follows the links until one is zero, not the counts: both must agree.
      if ((version.vna_next == 0) != (j + 1 == file.vn_cnt)) return damaged_version_section();
      aux += version.vna_next;
    }
    if (file.vn_cnt == 0 || (file.vn_next == 0) != (i + 1 == files)) {
      return damaged_version_section();
    }
    entry += file.vn_next;
  }
  return versions;
}

}  // namespace

vemt::Result<std::map<std::uint16_t, std::string>> ElfFile::import_versions(
    const Sections& sections) const {
  const std::optional<std::size_t> index = sections.first_of_type(SHT_GNU_verneed);
  if (!index) return std::map<std::uint16_t, std::string>();
  const Elf64_Shdr& needed = sections.headers[*index];
  vemt::Result<std::string> entries = section_bytes(sections, *index, "the version-needed section");
  if (!entries) return std::move(entries).error();
  vemt::Result<std::string> strings = section_bytes(sections, needed.sh_link, "the version names");
  if (!strings) return std::move(strings).error();
  return needed_versions(entries.value(), needed.sh_info, strings.value());
}

vemt::Result<std::vector<DynamicSymbol>> ElfFile::dynamic_symbols() const {
  vemt::Result<Sections> found = sections();
  if (!found) return std::move(found).error();
  const Sections& all = found.value();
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

namespace {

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
  vemt::Result<Sections> found = sections();
  if (!found) return std::move(found).error();
  const Sections& all = found.value();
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

namespace {

vemt::Error damaged_dynamic(std::string_view what) {
  return vemt::Error::formatted("damaged: the dynamic section's " + std::string(what));
}

// The loadable segments and the dynamic segment, as the loader maps them.
struct Segments {
  std::vector<Elf64_Phdr> loads;
  Elf64_Phdr dynamic{};

  // The file offset of the `size` bytes at `address`, when a loadable segment holds all of them
  // in the file.
  std::optional<std::uint64_t> file_offset(std::uint64_t address, std::uint64_t size) const {
    for (const Elf64_Phdr& segment : loads) {
      if (address < segment.p_vaddr) continue;
      const std::uint64_t into = address - segment.p_vaddr;
      if (into <= segment.p_filesz && segment.p_filesz - into >= size) {
        return segment.p_offset + into;
      }
    }
    return std::nullopt;
  }

  // The bytes that a loadable segment holds in the file from `address` on: their offset and
  // size.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file_extent(std::uint64_t address) const {
    for (const Elf64_Phdr& segment : loads) {
      if (address < segment.p_vaddr || address - segment.p_vaddr >= segment.p_filesz) continue;
      const std::uint64_t into = address - segment.p_vaddr;
      return std::pair{segment.p_offset + into, segment.p_filesz - into};
    }
    return std::nullopt;
  }

  // Whether a loadable segment's memory holds all of the `size` bytes at `address` (one with
  // all of `flags`: PF_W for a writable one, PF_X for code).
  bool maps(std::uint64_t address, std::uint64_t size, Elf64_Word flags = 0) const {
    for (const Elf64_Phdr& segment : loads) {
      if (address < segment.p_vaddr || (segment.p_flags & flags) != flags) continue;
      const std::uint64_t into = address - segment.p_vaddr;
      if (into <= segment.p_memsz && segment.p_memsz - into >= size) return true;
    }
    return false;
  }
};

// The entries of a dynamic section up to its DT_NULL: the single-valued tags by tag, the
// repeatable ones (libraries, paths) in order.
struct DynamicEntries {
  std::map<Elf64_Sxword, Elf64_Xword> values;
  std::vector<std::pair<Elf64_Sxword, Elf64_Xword>> names;

  std::optional<Elf64_Xword> value(Elf64_Sxword tag) const {
    const auto found = values.find(tag);
    return found == values.end() ? std::nullopt : std::optional<Elf64_Xword>(found->second);
  }
};

bool names_a_file(Elf64_Sxword tag) {
  switch (tag) {
    case DT_NEEDED:
    case DT_RPATH:
    case DT_RUNPATH:
    case DT_AUDIT:
    case DT_DEPAUDIT:
    case DT_FILTER:
    case DT_AUXILIARY:
      return true;
    default:
      return false;
  }
}

vemt::Result<DynamicEntries> dynamic_entries(const std::string& bytes) {
  DynamicEntries entries;
  for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= bytes.size(); at += sizeof(Elf64_Dyn)) {
    const auto entry = load<Elf64_Dyn>(bytes, at);
    if (entry.d_tag == DT_NULL) return entries;
    if (names_a_file(entry.d_tag)) {
      entries.names.emplace_back(entry.d_tag, entry.d_un.d_val);
    } else {
      entries.values[entry.d_tag] = entry.d_un.d_val;
    }
  }
  return damaged_dynamic("entries run past its end without DT_NULL");
}

// Refuses a GNU hash table that would lead the loader's symbol lookups past the `count`
// symbols of the table.
vemt::Status check_gnu_hash(const std::string& table, std::uint64_t count) {
  if (table.size() < 16) return damaged_dynamic("GNU hash table is cut short");
  const auto buckets = load<std::uint32_t>(table, 0);
  const auto first_hashed = load<std::uint32_t>(table, 4);
  const auto bloom_words = load<std::uint32_t>(table, 8);
  const std::uint64_t buckets_at = 16 + std::uint64_t{bloom_words} * 8;
  const std::uint64_t chains_at = buckets_at + std::uint64_t{buckets} * 4;
  if (first_hashed > count) return damaged_dynamic("GNU hash table starts past the symbols");
  // The loader takes a hash modulo the buckets and masks it by the filter's words less one.
  if (buckets == 0 || bloom_words == 0 || (bloom_words & (bloom_words - 1)) != 0) {
    return damaged_dynamic("GNU hash table has no buckets or a filter of no power of two");
  }
  const std::uint64_t chains = count - first_hashed;
  if (!holds(table, buckets_at, std::uint64_t{buckets} * 4) ||
      !holds(table, chains_at, chains * 4)) {
    return damaged_dynamic("GNU hash table runs past the symbols");
  }
  for (std::uint32_t i = 0; i < buckets; ++i) {
    const auto symbol = load<std::uint32_t>(table, buckets_at + i * 4);
    if (symbol != 0 && (symbol < first_hashed || symbol >= count)) {
      return damaged_dynamic("GNU hash table names a symbol the table does not hold");
    }
  }
  // A chain runs until an entry with its lowest bit set: the last symbol's entry must end it.
  if (chains > 0 && (load<std::uint32_t>(table, chains_at + (chains - 1) * 4) & 1) == 0) {
    return damaged_dynamic("GNU hash table's last chain does not end");
  }
  return std::nullopt;
}

vemt::Status check_sysv_hash(const std::string& table, std::uint64_t count) {
  if (table.size() < 8) return damaged_dynamic("hash table is cut short");
  const auto buckets = load<std::uint32_t>(table, 0);
  const auto chains = load<std::uint32_t>(table, 4);
  if (chains > count) return damaged_dynamic("hash table holds more symbols than the table");
  if (buckets == 0) return damaged_dynamic("hash table has no buckets");
  const std::uint64_t entries = std::uint64_t{buckets} + chains;
  if (!holds(table, 8, entries * 4)) return damaged_dynamic("hash table is cut short");
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (load<std::uint32_t>(table, 8 + i * 4) >= std::max<std::uint32_t>(chains, 1)) {
      return damaged_dynamic("hash table names a symbol the table does not hold");
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Whether the word at `slot`, once relocated, is the address of code in the file: a relative
// relocation whose addend is (the start files' initialiser entry is one).
bool calls_code(const std::map<std::uint64_t, Elf64_Rela>& relocated, const Segments& segments,
                std::uint64_t slot) {
  // Another relocation that writes part of the word would change it again.
  const std::uint64_t word = sizeof(std::uint64_t);
  for (auto other = relocated.lower_bound(slot >= word ? slot - word + 1 : 0);
       other != relocated.end() && other->first < slot + word; ++other) {
    if (other->first != slot) return false;
  }
  const auto relocation = relocated.find(slot);
  if (relocation == relocated.end()) return false;
  if (!is_relative_relocation(ELF64_R_TYPE(relocation->second.r_info))) return false;
  return segments.maps(static_cast<std::uint64_t>(relocation->second.r_addend), 1, PF_X);
}

}  // namespace

vemt::Result<DynamicSection> ElfFile::dynamic_section() const {
  vemt::Result<std::string> headers = program_headers();
  if (!headers) return std::move(headers).error();
  Segments segments;
  bool dynamic = false;
  for (std::size_t at = 0; at < headers.value().size(); at += sizeof(Elf64_Phdr)) {
    const auto segment = load<Elf64_Phdr>(headers.value(), at);
    if (segment.p_type == PT_LOAD) segments.loads.push_back(segment);
    if (segment.p_type == PT_DYNAMIC && !dynamic) {
      segments.dynamic = segment;
      dynamic = true;
    }
  }
  if (!dynamic) return not_shared_object("it has no dynamic section");
  vemt::Result<std::string> bytes =
      read(segments.dynamic.p_offset, segments.dynamic.p_filesz, "the dynamic section");
  if (!bytes) return std::move(bytes).error();
  vemt::Result<DynamicEntries> found = dynamic_entries(bytes.value());
  if (!found) return std::move(found).error();
  const DynamicEntries& entries = found.value();

  // A table the loader reads at an address of the file.
  const auto table = [&](Elf64_Sxword address_tag, std::uint64_t size,
                         std::string_view what) -> vemt::Result<std::string> {
    const std::optional<Elf64_Xword> address = entries.value(address_tag);
    if (!address) return std::string();
    const std::optional<std::uint64_t> offset = segments.file_offset(*address, size);
    if (!offset) return damaged_dynamic(std::string(what) + " lies outside the loadable segments");
    return read(*offset, size, what);
  };

  const std::optional<Elf64_Xword> strings_size = entries.value(DT_STRSZ);
  if (!entries.value(DT_STRTAB) || !strings_size) return damaged_dynamic("string table is missing");
  vemt::Result<std::string> strings = table(DT_STRTAB, *strings_size, "string table");
  if (!strings) return std::move(strings).error();

  DynamicSection section;
  for (const auto& [tag, offset] : entries.names) {
    vemt::Result<std::string> name = string_at(strings.value(), offset);
    if (!name) return std::move(name).error();
    switch (tag) {
      case DT_NEEDED:
        section.needed.push_back(std::move(name).value());
        break;
      case DT_RPATH:
      case DT_RUNPATH:
        section.search_paths.push_back(std::move(name).value());
        break;
      default:
        section.auditors.push_back(std::move(name).value());
    }
  }

  // The loader finds the dynamic symbols and their names at the addresses of the dynamic
  // section; dynamic_symbols reads those of the section headers. A file where the two differ
  // would show the check one table and have the loader bind another: both must be the same
  // bytes.
  const std::optional<Elf64_Xword> symbols_at = entries.value(DT_SYMTAB);
  if (!symbols_at) return damaged_dynamic("symbol table is missing");
  vemt::Result<Sections> all = sections();
  if (!all) return std::move(all).error();
  const std::optional<std::size_t> index = all.value().first_of_type(SHT_DYNSYM);
  if (!index) return vemt::Error::fixed("it has no dynamic symbol table");
  const Elf64_Shdr& symbol_table = all.value().headers[*index];
  const std::size_t names = symbol_table.sh_link;
  const bool same_symbols =
      symbol_table.sh_addr == *symbols_at &&
      segments.file_offset(*symbols_at, symbol_table.sh_size) == symbol_table.sh_offset;
  const bool same_names =
      names < all.value().headers.size() &&
      all.value().headers[names].sh_addr == *entries.value(DT_STRTAB) &&
      segments.file_offset(*entries.value(DT_STRTAB), 0) == all.value().headers[names].sh_offset;
  if (!same_symbols || !same_names) {
    return damaged_dynamic("symbol table is not the one its section headers describe");
  }
  // The same holds for the symbols' versions and the versions they require.
  for (const auto& [tag, type] :
       {std::pair{DT_VERSYM, SHT_GNU_versym}, std::pair{DT_VERNEED, SHT_GNU_verneed},
        std::pair{DT_VERDEF, SHT_GNU_verdef}}) {
    const std::optional<std::size_t> versions = all.value().first_of_type(type);
    const std::optional<Elf64_Xword> address = entries.value(tag);
    const bool same =
        versions ? address == all.value().headers[*versions].sh_addr &&
                       segments.file_offset(*address, 0) == all.value().headers[*versions].sh_offset
                 : !address;
    if (!same)
      return damaged_dynamic("symbol versions are not the ones its section headers describe");
  }
  if (const std::optional<std::size_t> needed = all.value().first_of_type(SHT_GNU_verneed);
      needed && entries.value(DT_VERNEEDNUM) != all.value().headers[*needed].sh_info) {
    return damaged_dynamic("count of required versions is not its section headers' count");
  }
  const std::uint64_t symbol_count = symbol_table.sh_size / sizeof(Elf64_Sym);
  // What the host reaches through the symbols it binds must be mapped: the exported functions
  // it calls, and the meters it writes, in a writable segment.
  vemt::Result<std::string> symbol_bytes =
      read(symbol_table.sh_offset, symbol_count * sizeof(Elf64_Sym), "the symbols");
  if (!symbol_bytes) return std::move(symbol_bytes).error();
  for (std::uint64_t i = 1; i < symbol_count; ++i) {
    const auto symbol = load<Elf64_Sym>(symbol_bytes.value(), i * sizeof(Elf64_Sym));
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx == SHN_ABS || type == STT_TLS) continue;
    Elf64_Word access = 0;
    if (type == STT_OBJECT) {
      vemt::Result<std::string> name = string_at(strings.value(), symbol.st_name);
      if (!name) return std::move(name).error();
      if (is_meter(name.value())) access = PF_W;
    }
    if (!segments.maps(symbol.st_value, std::max<Elf64_Xword>(symbol.st_size, 1), access)) {
      return damaged_dynamic("symbol " + std::to_string(i) +
                             " lies outside the loadable segments it needs");
    }
  }
  for (const auto& [tag, what] :
       {std::pair{DT_GNU_HASH, "GNU hash table"}, std::pair{DT_HASH, "hash table"}}) {
    const std::optional<Elf64_Xword> address = entries.value(tag);
    if (!address) continue;
    // The hash tables carry no size: what the segment holds from their start is read.
    const auto extent = segments.file_extent(*address);
    if (!extent) return damaged_dynamic(std::string(what) + " lies outside the loadable segments");
    vemt::Result<std::string> hash = read(extent->first, extent->second, what);
    if (!hash) return std::move(hash).error();
    if (vemt::Status damaged = tag == DT_GNU_HASH ? check_gnu_hash(hash.value(), symbol_count)
                                                  : check_sysv_hash(hash.value(), symbol_count)) {
      return std::move(*damaged);
    }
  }

  // The loader reads a table's size wherever it finds the table, and the other way round.
  for (const auto& [address_tag, size_tag] :
       {std::pair{DT_RELA, DT_RELASZ}, std::pair{DT_JMPREL, DT_PLTRELSZ},
        std::pair{DT_INIT_ARRAY, DT_INIT_ARRAYSZ}, std::pair{DT_FINI_ARRAY, DT_FINI_ARRAYSZ},
        std::pair{DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ}}) {
    if (entries.value(address_tag).has_value() != entries.value(size_tag).has_value()) {
      return damaged_dynamic(
          "entries hold a table without its size, or a size without its "
          "table");
    }
  }
  const Elf64_Xword relative_count = entries.value(DT_RELACOUNT).value_or(0);
  if (relative_count > entries.value(DT_RELASZ).value_or(0) / sizeof(Elf64_Rela)) {
    return damaged_dynamic("count of relative relocations exceeds the relocations");
  }
  // The relocation of each word, by its address: what the initialiser table's entries become.
  std::map<std::uint64_t, Elf64_Rela> relocated;
  if (entries.value(DT_REL) || entries.value(DT_RELSZ)) {
    return damaged_dynamic(
        "relocations are of the form without addends, which this machine's "
        "loader does not apply");
  }
  if (const auto form = entries.value(DT_PLTREL);
      (form || entries.value(DT_JMPREL)) && form != Elf64_Xword{DT_RELA}) {
    return damaged_dynamic("call relocations are not of the form with addends");
  }
  if (const auto entry_size = entries.value(DT_RELAENT);
      (entry_size || entries.value(DT_RELA)) && entry_size != Elf64_Xword{sizeof(Elf64_Rela)}) {
    return damaged_dynamic("relocations have entries of " +
                           (entry_size ? std::to_string(*entry_size) : "unknown") + " bytes, not " +
                           std::to_string(sizeof(Elf64_Rela)));
  }
  for (const auto& [address_tag, size_tag, what] :
       {std::tuple{DT_RELA, DT_RELASZ, "relocations"},
        std::tuple{DT_JMPREL, DT_PLTRELSZ, "call relocations"}}) {
    const Elf64_Xword size = entries.value(size_tag).value_or(0);
    if (size % sizeof(Elf64_Rela) != 0) {
      return damaged_dynamic(std::string(what) + " do not fill whole entries");
    }
    vemt::Result<std::string> relocations = table(address_tag, size, what);
    if (!relocations) return std::move(relocations).error();
    for (std::size_t at = 0; at < relocations.value().size(); at += sizeof(Elf64_Rela)) {
      const auto relocation = load<Elf64_Rela>(relocations.value(), at);
      if (ELF64_R_SYM(relocation.r_info) >= std::max<std::uint64_t>(symbol_count, 1)) {
        return damaged_dynamic(std::string(what) + " name a symbol the table does not hold");
      }
      // The loader writes each relocation's word in place, and only writable segments take it.
      if (!segments.maps(relocation.r_offset, sizeof(std::uint64_t), PF_W)) {
        return damaged_dynamic(std::string(what) + " write outside the writable segments");
      }
      const Elf64_Word type = ELF64_R_TYPE(relocation.r_info);
      relocated[relocation.r_offset] = relocation;
      // The loader applies the first DT_RELACOUNT relocations as relative ones, unread.
      if (address_tag == DT_RELA && at / sizeof(Elf64_Rela) < relative_count &&
          !is_relative_relocation(type)) {
        return damaged_dynamic("relocations counted as relative include one that is not");
      }
      if (type == kIndirectRelocation) {
        ++section.irelative_relocations;
      } else if (!is_module_relocation(type)) {
        return damaged_dynamic(std::string(what) + " include one of type " + std::to_string(type) +
                               ", which no module needs");
      }
    }
  }

  for (const auto& [address_tag, size_tag, count] :
       {std::tuple{DT_INIT_ARRAY, DT_INIT_ARRAYSZ, &section.init_array_entries},
        std::tuple{DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, &section.preinit_array_entries}}) {
    const Elf64_Xword size = entries.value(size_tag).value_or(0);
    const std::optional<Elf64_Xword> address = entries.value(address_tag);
    if (size != 0 && (!address || !segments.maps(*address, size))) {
      return damaged_dynamic("initialiser table lies outside the loadable segments");
    }
    *count = (size + sizeof(Elf64_Addr) - 1) / sizeof(Elf64_Addr);
    // The loader calls each entry as it stands after relocation.
    for (std::uint64_t at = 0; at < *count; ++at) {
      if (!calls_code(relocated, segments, *address + at * sizeof(Elf64_Addr))) {
        return damaged_dynamic("initialiser table has an entry that is no code of the file");
      }
    }
  }
  if (const std::optional<Elf64_Xword> init = entries.value(DT_INIT);
      init && *init != 0 && !segments.maps(*init, 1, PF_X)) {
    return damaged_dynamic("initialiser function is no code of the file");
  }
  section.init_function = entries.value(DT_INIT).value_or(0) != 0;
  return section;
}

}  // namespace vemt_host
