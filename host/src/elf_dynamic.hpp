// The parts of the dynamic section's check, each on bytes already read: the section's entries,
// the symbol and hash tables the loader binds through, and the relocations it applies.
#pragma once

#include <elf.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elf_tables.hpp"
#include "vemt/error.hpp"
#include "vemt_host/elf_file.hpp"

namespace vemt_host::internal {

vemt::Error damaged_dynamic(std::string_view what);

// The entries of a dynamic section up to its DT_NULL: the single-valued tags by tag, the
// repeatable ones (libraries, paths) in order.
struct DynamicEntries {
  std::map<Elf64_Sxword, Elf64_Xword> values;
  std::vector<std::pair<Elf64_Sxword, Elf64_Xword>> names;

  std::optional<Elf64_Xword> value(Elf64_Sxword tag) const;
};

vemt::Result<DynamicEntries> dynamic_entries(const std::string& bytes);

// The header of the dynamic symbol table, refused unless the symbols, their names (at the
// addresses `symbols_at` and `names_at`) and versions that the loader finds through `entries`
// are the ones the section headers describe.
vemt::Result<Elf64_Shdr> bound_symbol_table(Elf64_Xword symbols_at, Elf64_Xword names_at,
                                            const DynamicEntries& entries, const Segments& segments,
                                            const SectionHeaders& sections);

// Refuses an undefined symbol that the loader would bind to the file itself, and a symbol whose
// bytes the host reaches but no loadable segment maps: an exported function it calls, or a
// meter it writes outside a writable segment.
vemt::Status check_bound_symbols(const std::string& symbols, const std::string& names,
                                 const Segments& segments);

// Refuses version requirements, the `files` entries of the version-needed section's bytes, of a
// library that is not among the `libraries` the file needs: the loader looks each up among the
// libraries loaded, and stops the process when it finds none of that name.
vemt::Status check_versioned_libraries(const std::string& needed, Elf64_Word files,
                                       const std::string& strings,
                                       const std::vector<std::string>& libraries);

// Refuse a hash table that would lead the loader's symbol lookups past the `count` symbols of
// the table.
vemt::Status check_gnu_hash(const std::string& table, std::uint64_t count);
vemt::Status check_sysv_hash(const std::string& table, std::uint64_t count);

// Refuses entries that give the relocations, or the tables the loader reads with them, in a
// form this machine's loader does not apply as the check reads them.
vemt::Status check_relocation_forms(const DynamicEntries& entries);

// The relocations the loader applies, checked as each table is added, by the address of the
// word each writes.
class Relocations {
 public:
  // `symbols`: the bytes of the symbol table the relocations name symbols of.
  Relocations(const Segments& segments, const std::string& symbols)
      : segments_(segments), symbols_(symbols), symbol_count_(symbols.size() / sizeof(Elf64_Sym)) {}

  // Adds a table of `what`, whose first `relative` entries the loader applies as relative
  // relocations without reading their types.
  vemt::Status add(const std::string& table, std::string_view what, std::uint64_t relative);

  // How many relocations call a resolver of the module.
  std::uint64_t indirect() const { return indirect_; }

  // Whether the word at `slot`, once relocated, is the address of code in the file.
  bool calls_code(std::uint64_t slot) const;

  // Whether the word at `slot` is bound to the address of code in the file by a symbol's name,
  // as an exported function's address is.
  bool binds_code_by_name(std::uint64_t slot) const;

  // Whether a slot relocation (GLOB_DAT, JUMP_SLOT) fills a slot with symbol `index`.
  bool fills_slot_of(std::uint64_t index) const;

 private:
  // Whether `relocation` fills the slot of a weak import, which code tests for null before it
  // calls through it.
  bool fills_weak_import_slot(const Elf64_Rela& relocation) const;

  // Whether a relocation already added writes part of the word at `offset`, but not all of it.
  bool overlaps(std::uint64_t offset) const;

  // Whether the loader binds symbol `index` to the file itself: the null symbol, or a local one.
  bool is_local(std::uint64_t index) const;

  const Segments& segments_;
  const std::string& symbols_;
  std::uint64_t symbol_count_;
  std::map<std::uint64_t, Elf64_Rela> by_address_;
  std::uint64_t indirect_ = 0;
};

// Refuses a table of `symbols` (with their `names`) whose weak import `__gmon_start__` no slot
// relocation fills: the C runtime's initialiser calls it through its slot unless the slot is
// null, and a link fills that slot through the import alone.
vemt::Status check_start_file_slots(const std::string& symbols, const std::string& names,
                                    const Relocations& relocations);

// Where the C runtime's start files put the initialiser and finaliser functions (DT_INIT,
// DT_FINI): the starts of the sections .init and .fini, when the file has them.
struct StartFileFunctions {
  std::optional<std::uint64_t> init;
  std::optional<std::uint64_t> fini;
};

// Fills in the code the loader runs before the module's first call, refusing initialisers
// that are no code of the file, and an initialiser function that is not `functions.init`.
vemt::Status read_initialisers(const DynamicEntries& entries, const Segments& segments,
                               const Relocations& relocations, const StartFileFunctions& functions,
                               DynamicSection& section);

// Refuses finalisers, which the loader calls when it unloads the module, that are no code of
// the file, and a finaliser function that is not `functions.fini`.
vemt::Status check_finalisers(const DynamicEntries& entries, const Segments& segments,
                              const Relocations& relocations, const StartFileFunctions& functions);

}  // namespace vemt_host::internal
