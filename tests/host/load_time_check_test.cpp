// The load-time check on copies of the shipped module with one entry of the dynamic section, a
// relocation or a symbol changed: each either asks the loader to run or load something before
// the first call, or would have it follow the file out of itself.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "vemt_host/module_check.hpp"

namespace {

// Binary mode keeps each byte as stored, and the string carries its own length, so the zero bytes
// that fill an ELF file do not cut it short.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives a typed view into the bytes themselves, not a copy: a write through the pointer is a
// change to the image. The offset must lie within the file, and the pointer holds only while the
// string is not resized or moved.
template <class T>
T* at(std::string& bytes, std::uint64_t offset) {
  return reinterpret_cast<T*>(bytes.data() + offset);
}

// A module file in memory, with the offsets of the parts the cases change.
class Image {
 public:
  // Takes the file's bytes by value and owns them from then on. The pointers, spans and references
  // the methods hand out point into this one buffer, so the patches of a case add up in it.
  explicit Image(std::string bytes) : bytes_(std::move(bytes)) {}

  std::string& bytes() { return bytes_; }

  // The file offset of an address of a loadable segment.
  std::uint64_t offset_of(std::uint64_t address) {
    // Dynamic entries and relocations speak in virtual addresses, while the buffer is indexed by
    // file offset. With a segment at address 0x2000 stored at file offset 0x1000, address 0x2010
    // becomes 0x1010.
    const auto* header = at<Elf64_Ehdr>(bytes_, 0);
    for (unsigned i = 0; i < header->e_phnum; ++i) {
      const auto* segment = at<Elf64_Phdr>(bytes_, header->e_phoff + i * sizeof(Elf64_Phdr));
      // The upper bound is p_filesz rather than p_memsz, because the zero-filled tail of a segment
      // has an address but no bytes in the file to point at.
      if (segment->p_type == PT_LOAD && address >= segment->p_vaddr &&
          address < segment->p_vaddr + segment->p_filesz) {
        return address - segment->p_vaddr + segment->p_offset;
      }
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so a value still has
    // to be returned.
    ADD_FAILURE() << "no segment holds address " << address;
    return 0;
  }

  // The dynamic segment's entries, its terminator and the padding after it included.
  std::span<Elf64_Dyn> dynamic() {
    const auto* header = at<Elf64_Ehdr>(bytes_, 0);
    for (unsigned i = 0; i < header->e_phnum; ++i) {
      const auto* segment = at<Elf64_Phdr>(bytes_, header->e_phoff + i * sizeof(Elf64_Phdr));
      if (segment->p_type == PT_DYNAMIC) {
        // The length comes from the segment's size, not from a search for DT_NULL: 0x1d0 bytes at
        // 16 bytes an entry give 29 entries, whatever their tags. NoEndOfEntries relies on this.
        return {at<Elf64_Dyn>(bytes_, segment->p_offset), segment->p_filesz / sizeof(Elf64_Dyn)};
      }
    }
    ADD_FAILURE() << "no dynamic segment";
    return {};
  }

  // The first dynamic entry with `tag`, and naming `name` when one is given.
  Elf64_Dyn* entry(Elf64_Sxword tag, std::optional<std::string> name = std::nullopt) {
    // The search stops at the first DT_NULL, so padding after it is never matched. The pointer
    // returned is into the image, which lets a case retag or revalue the entry in place.
    for (Elf64_Dyn& dyn : dynamic()) {
      if (dyn.d_tag == DT_NULL) break;
      // The name is compared only once the tag matches, since d_val is a string table offset only
      // for some tags. string() in turn calls entry() for DT_STRTAB without a name, so the
      // recursion goes one level deep.
      if (dyn.d_tag == tag && (!name || string(dyn.d_un.d_val) == *name)) return &dyn;
    }
    ADD_FAILURE() << "no dynamic entry of tag " << tag;
    return nullptr;
  }

  // Reads the NUL-terminated name at an offset into the dynamic string table and returns a copy.
  // It finds the table through DT_STRTAB on each call, so it follows the entry as it stands at
  // that moment.
  std::string string(std::uint64_t offset) {
    return bytes_.data() + offset_of(entry(DT_STRTAB)->d_un.d_ptr) + offset;
  }

  Elf64_Rela* first_relocation() {
    return at<Elf64_Rela>(bytes_, offset_of(entry(DT_RELA)->d_un.d_ptr));
  }

  // The last one, past the relative relocations that the loader applies unread.
  Elf64_Rela* last_relocation() {
    // DT_RELASZ counts bytes and each Elf64_Rela takes 24: a table of 240 bytes has 10 entries,
    // and the last is at index 9.
    return first_relocation() + entry(DT_RELASZ)->d_un.d_val / sizeof(Elf64_Rela) - 1;
  }

  // The last of the relative relocations that the loader applies unread.
  Elf64_Rela* last_relative_relocation() {
    // DT_RELACOUNT is a number of entries, not bytes, and the relative relocations stand at the
    // front of the table. A count of 6 puts the last of them at index 5.
    return first_relocation() + entry(DT_RELACOUNT)->d_un.d_val - 1;
  }

  // The relocation that names the dynamic symbol `name`.
  Elf64_Rela* relocation_of(const std::string& name) {
    // A relocation holds its symbol as an index in the upper half of r_info, so the name is turned
    // into an index once and the table is scanned for that number. The first match wins.
    const std::uint64_t index = symbol_index(dynamic_symbol(name));
    for (Elf64_Rela* relocation = first_relocation(); relocation <= last_relocation();
         ++relocation) {
      if (ELF64_R_SYM(relocation->r_info) == index) return relocation;
    }
    ADD_FAILURE() << "no relocation names " << name;
    return first_relocation();
  }

  // The symbol must point into this image's dynamic symbol table, as the result of
  // dynamic_symbol() does. The index is its distance in bytes from the table's start over the
  // entry size: 72 / 24 is index 3.
  std::uint64_t symbol_index(const Elf64_Sym* symbol) {
    const Elf64_Xword symbols = offset_of(entry(DT_SYMTAB)->d_un.d_ptr);
    return (reinterpret_cast<const char*>(symbol) - bytes_.data() - symbols) / sizeof(Elf64_Sym);
  }

  // The version index of a dynamic symbol.
  Elf64_Half& version_of(const Elf64_Sym* symbol) {
    // The version table runs parallel to the symbol table with two bytes per symbol, so symbol 3
    // has its version 6 bytes in. The result is a reference so that a case can assign to it.
    return *at<Elf64_Half>(bytes_,
                           offset_of(entry(DT_VERSYM)->d_un.d_ptr) + 2 * symbol_index(symbol));
  }

  Elf64_Sym* dynamic_symbol(const std::string& name) {
    const Elf64_Xword symbols = offset_of(entry(DT_SYMTAB)->d_un.d_ptr);
    // Index 0 is the reserved null symbol, so the search starts at 1. The loop ends only at a
    // match: the name must be one that the module defines or imports.
    for (std::uint64_t i = 1;; ++i) {
      auto* symbol = at<Elf64_Sym>(bytes_, symbols + i * sizeof(Elf64_Sym));
      if (string(symbol->st_name) == name) return symbol;
    }
  }

 private:
  std::string bytes_;
};

// One change to the module and the refusal it must bring about. The patch gets a fresh image of
// the shipped file, so cases do not depend on one another or on their order.
struct PatchCase {
  const char* name;
  std::function<void(Image&)> patch;
  std::string expected;  // in a finding line, or in the error of a damaged file
  // False: the check completes and reports a finding. True: the check itself returns an error and
  // there is no report to read.
  bool damaged = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const PatchCase& patch_case, std::ostream* out) {
  *out << patch_case.name;
}

class LoadTimeCheckTest : public testing::TestWithParam<PatchCase> {};

// The baseline for the patched cases: the untouched file has no finding, so a refusal of a copy
// comes from its patch.
TEST(LoadTimeCheckTest, PassesTheShippedModule) {
  const vemt::Result<vemt_host::ModuleReport> report = vemt_host::check_module(VEMT_MODULE_PATH);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_TRUE(report.value().ok());
  EXPECT_TRUE(report.value().load_time_code.empty());
}

TEST_P(LoadTimeCheckTest, RefusesTheFileWithItsReason) {
  const PatchCase& param = GetParam();
#ifdef VEMT_SANITIZED_BUILD
  GTEST_SKIP() << "the cases patch the layout of a module built without a sanitiser";
#endif
  Image image(slurp(VEMT_MODULE_PATH));
  param.patch(image);
  // The case's name is part of the path, so cases run side by side do not overwrite one another's
  // file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("load_time_" + std::string(param.name) + ".so"))
          .string();
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before check_module() opens it.
  std::ofstream(path, std::ios::binary) << image.bytes();

  const vemt::Result<vemt_host::ModuleReport> report = vemt_host::check_module(path);
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the copy
  // behind.
  std::filesystem::remove(path);
  if (param.damaged) {
    ASSERT_FALSE(report.ok());
    EXPECT_NE(std::string(report.error().message()).find(param.expected), std::string::npos)
        << report.error().message();
    return;
  }
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_FALSE(report.value().ok());
  std::string lines;
  for (const std::string& line : vemt_host::finding_lines(report.value())) lines += line + "\n";
  // The prefix ties the expected text to the start of an error's message, so the same words in a
  // line of another severity do not count.
  EXPECT_NE(lines.find("error: " + param.expected), std::string::npos) << lines;
}

INSTANTIATE_TEST_SUITE_P(
    Patches, LoadTimeCheckTest,
    testing::Values(
        PatchCase{"SecondInitialiser",
                  [](Image& image) { image.entry(DT_INIT_ARRAYSZ)->d_un.d_val = 16; },
                  "has an initialiser table of 2 entries, beyond the C runtime's one"},
        PatchCase{"PreInitialiser",
                  [](Image& image) {
                    // Table and size are retagged together, because a table without its size is a
                    // different refusal. The finaliser table's 8 bytes then read as one
                    // pre-initialiser.
                    image.entry(DT_FINI_ARRAY)->d_tag = DT_PREINIT_ARRAY;
                    image.entry(DT_FINI_ARRAYSZ)->d_tag = DT_PREINIT_ARRAYSZ;
                  },
                  "has a pre-initialiser table of 1 entry"},
        PatchCase{"IndirectRelocation",
                  [](Image& image) {
                    Elf64_Rela* relocation = image.last_relocation();
                    // The symbol index is 0 because an IRELATIVE relocation takes its resolver's
                    // address from the addend, not from a symbol.
                    relocation->r_info = ELF64_R_INFO(0, R_X86_64_IRELATIVE);
                  },
                  "has 1 indirect-function relocation"},
        PatchCase{"IndirectFunction",
                  [](Image& image) {
                    Elf64_Sym* symbol = image.dynamic_symbol("help");
                    // Binding and type share one byte, so the binding is read back and only the
                    // type changes: a global function's 0x12 becomes 0x1a.
                    symbol->st_info = ELF64_ST_INFO(ELF64_ST_BIND(symbol->st_info), STT_GNU_IFUNC);
                  },
                  "defines the indirect function 'help'"},
        // "libm.so.6" read from its third byte.
        PatchCase{"OtherLibrary",
                  [](Image& image) { image.entry(DT_NEEDED, "libm.so.6")->d_un.d_val += 3; },
                  "needs the library 'm.so.6'"},
        PatchCase{"SearchPath",
                  [](Image& image) { image.entry(DT_NEEDED, "libm.so.6")->d_tag = DT_RUNPATH; },
                  "asks the loader to search 'libm.so.6' for its libraries"},
        PatchCase{"Auditor",
                  [](Image& image) { image.entry(DT_NEEDED, "libm.so.6")->d_tag = DT_AUDIT; },
                  "names 'libm.so.6' as an auditing or filter library"},
        PatchCase{"RelocationOutsideTheFile",
                  [](Image& image) { image.first_relocation()->r_offset = 1ULL << 40; },
                  "relocations write outside the writable segments", true},
        PatchCase{"RelocationOfCode",
                  [](Image& image) {
                    // Both fields are virtual addresses, so no conversion is needed. The target is
                    // inside the file but in code, which separates this case from
                    // RelocationOutsideTheFile.
                    image.first_relocation()->r_offset = image.entry(DT_INIT)->d_un.d_ptr;
                  },
                  "relocations write outside the writable segments", true},
        PatchCase{"CopyRelocation",
                  [](Image& image) {
                    Elf64_Rela* relocation = image.last_relocation();
                    relocation->r_info = ELF64_R_INFO(1, R_X86_64_COPY);
                  },
                  "relocations include one of type 5, which no module needs", true},
        PatchCase{"ExportOutsideTheFile",
                  [](Image& image) { image.dynamic_symbol("help")->st_value = 0xffffffff; },
                  "lies outside the loadable segments it needs", true},
        PatchCase{"HashWithoutBuckets",
                  [](Image& image) {
                    *at<std::uint32_t>(image.bytes(),
                                       image.offset_of(image.entry(DT_GNU_HASH)->d_un.d_ptr)) = 0;
                  },
                  "GNU hash table has no buckets", true},
        PatchCase{"RelocationsWithoutEntrySize",
                  [](Image& image) { image.entry(DT_RELAENT)->d_tag = DT_FLAGS_1; },
                  "relocations have entries of unknown bytes", true},
        PatchCase{"InitialiserTableWithoutSize",
                  [](Image& image) { image.entry(DT_INIT_ARRAYSZ)->d_tag = DT_FLAGS_1; },
                  "entries hold a table without its size", true},
        PatchCase{"InitialiserOfData", [](Image& image) { image.first_relocation()->r_addend = 0; },
                  "initialiser table has an entry that is no code of the file", true},
        PatchCase{"FinaliserOfData",
                  [](Image& image) {
                    const Elf64_Addr slot = image.entry(DT_FINI_ARRAY)->d_un.d_ptr;
                    for (Elf64_Rela* relocation = image.first_relocation();
                         relocation <= image.last_relocation(); ++relocation) {
                      // A relative relocation stores the load base plus its addend. Addend 0 makes
                      // the finaliser slot point at the start of the file, where the ELF header
                      // is, not code.
                      if (relocation->r_offset == slot) relocation->r_addend = 0;
                    }
                  },
                  "finaliser table has an entry that is no code of the file", true},
        PatchCase{"UndefinedLocalSymbol",
                  [](Image& image) {
                    image.dynamic_symbol("vemt_alloc")->st_info =
                        ELF64_ST_INFO(STB_LOCAL, STT_FUNC);
                  },
                  "is undefined but local to the file", true},
        PatchCase{"UndefinedHiddenSymbol",
                  [](Image& image) { image.dynamic_symbol("vemt_alloc")->st_other = STV_HIDDEN; },
                  "is undefined but local to the file", true},
        PatchCase{"VersionOfALibraryNotNeeded",
                  [](Image& image) { image.entry(DT_NEEDED, "libc.so.6")->d_tag = DT_FLAGS_1; },
                  "version requirements name 'libc.so.6', a library it does not need", true},
        PatchCase{"AddressOfTheNullSymbol",
                  [](Image& image) {
                    image.last_relocation()->r_info = ELF64_R_INFO(0, R_X86_64_GLOB_DAT);
                  },
                  "relocations write the address of a symbol local to the file", true},
        PatchCase{"AddressOfALocalSymbol",
                  [](Image& image) {
                    image.dynamic_symbol("vemt_alloc")->st_info =
                        ELF64_ST_INFO(STB_LOCAL, STT_FUNC);
                    // A section index other than SHN_UNDEF makes the symbol count as defined.
                    // Without it the file would be refused as in UndefinedLocalSymbol, before or
                    // instead of the reason tested here.
                    image.dynamic_symbol("vemt_alloc")->st_shndx = 1;
                  },
                  "write the address of a symbol local to the file", true},
        PatchCase{"RelocationsOfOverlappingWords",
                  [](Image& image) {
                    // Each of the two writes 8 bytes. With the first at X, the last now covers X+4
                    // to X+11 and shares four bytes with it.
                    image.last_relocation()->r_offset = image.first_relocation()->r_offset + 4;
                  },
                  "relocations write parts of one another's words", true},
        PatchCase{"InitialiserFunctionInsideAFunction",
                  [](Image& image) { image.entry(DT_INIT)->d_un.d_ptr += 4; },
                  "initialiser function is not the start of the section .init", true},
        PatchCase{"FinaliserFunctionInsideAFunction",
                  [](Image& image) { image.entry(DT_FINI)->d_un.d_ptr += 4; },
                  "finaliser function is not the start of the section .fini", true},
        PatchCase{"RelativeAddressOutsideTheFile",
                  [](Image& image) { image.last_relative_relocation()->r_addend = 1LL << 40; },
                  "relocations write an address outside the loadable segments", true},
        // The C runtime's initialiser calls what it finds in that slot.
        PatchCase{"WeakImportSlotWrittenOver",
                  [](Image& image) {
                    // Only the destination moves; the addend stays valid. The slot of a weak
                    // symbol that nobody defines should hold zero, and this would put a non-zero
                    // address there.
                    image.last_relative_relocation()->r_offset =
                        image.relocation_of("__gmon_start__")->r_offset;
                  },
                  "relocations write over the slot of a weak import", true},
        PatchCase{"WeakImportSlotMadeRelative",
                  [](Image& image) {
                    // The slot keeps its place but the relocation no longer names a symbol, so the
                    // import is left without any slot.
                    image.relocation_of("__gmon_start__")->r_info =
                        ELF64_R_INFO(0, R_X86_64_RELATIVE);
                  },
                  "relocations fill no slot with '__gmon_start__'", true},
        PatchCase{"FinaliserFunctionOfData",
                  [](Image& image) { image.entry(DT_FINI)->d_un.d_ptr = 0x100; },
                  "finaliser function is no code of the file", true},
        PatchCase{"RelativeCountBeyondTheRelocations",
                  [](Image& image) { image.entry(DT_RELACOUNT)->d_un.d_val = 1 << 20; },
                  "count of relative relocations exceeds the relocations", true},
        PatchCase{"VersionNobodyNames",
                  [](Image& image) { image.version_of(image.dynamic_symbol("help")) = 0x7ff0; },
                  "symbol 'help' has a version the file neither defines nor requires", true},
        PatchCase{"RelocationOfAMissingSymbol",
                  [](Image& image) {
                    // Index 1048576 is far past the end of the symbol table, while the relocation
                    // type stays an ordinary one, so the index alone is at fault.
                    image.first_relocation()->r_info = ELF64_R_INFO(1 << 20, R_X86_64_64);
                  },
                  "relocations name a symbol the table does not hold", true},
        PatchCase{"SymbolTableElsewhere",
                  [](Image& image) { image.entry(DT_SYMTAB)->d_un.d_ptr += sizeof(Elf64_Sym); },
                  "symbol table is not the one its section headers describe", true},
        PatchCase{"NeededNameOutsideTheStrings",
                  [](Image& image) { image.entry(DT_NEEDED)->d_un.d_val = 1ULL << 30; },
                  "runs past its string table", true},
        PatchCase{"StringTableOutsideTheFile",
                  [](Image& image) { image.entry(DT_STRSZ)->d_un.d_val = 1ULL << 40; },
                  "string table lies outside the loadable segments", true},
        PatchCase{"NoEndOfEntries",
                  [](Image& image) {
                    // The terminator and the padding made copies of the first entry.
                    const Elf64_Dyn first = image.dynamic().front();
                    // The span's length is fixed by the segment size, so the loop still reaches
                    // the padding after the terminator has been replaced. One DT_NULL left
                    // anywhere would end the entries properly.
                    for (Elf64_Dyn& dyn : image.dynamic()) {
                      if (dyn.d_tag == DT_NULL) dyn = first;
                    }
                  },
                  "entries run past its end without DT_NULL", true}),
    [](const testing::TestParamInfo<PatchCase>& info) { return info.param.name; });

}  // namespace
