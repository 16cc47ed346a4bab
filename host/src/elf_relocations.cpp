// The relocations the loader applies to a module, and the initialisers it calls once they are
// applied.
#include <elf.h>

#include <algorithm>
#include <iterator>
#include <tuple>

#include "elf_bytes.hpp"
#include "elf_dynamic.hpp"
#include "elf_machine.hpp"

namespace vemt_host::internal {

vemt::Status check_relocation_forms(const DynamicEntries& entries) {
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
  return std::nullopt;
}

vemt::Status Relocations::add(const std::string& table, std::string_view what,
                              std::uint64_t relative) {
  for (std::size_t at = 0; at < table.size(); at += sizeof(Elf64_Rela)) {
    const auto relocation = load<Elf64_Rela>(table, at);
    if (ELF64_R_SYM(relocation.r_info) >= std::max<std::uint64_t>(symbol_count_, 1)) {
      return damaged_dynamic(std::string(what) + " name a symbol the table does not hold");
    }
    // The loader writes each relocation's word in place, and only writable segments take it.
    if (!segments_.maps(relocation.r_offset, sizeof(std::uint64_t), PF_W)) {
      return damaged_dynamic(std::string(what) + " write outside the writable segments");
    }
    const Elf64_Word type = ELF64_R_TYPE(relocation.r_info);
    // A link writes the file's own addresses with relative relocations, never through a symbol
    // the loader binds to the file itself.
    if (is_symbol_address_relocation(type) && is_local(ELF64_R_SYM(relocation.r_info))) {
      return damaged_dynamic(std::string(what) +
                             " write the address of a symbol local to the file");
    }
    // The loader writes each word in turn: a word that another relocation writes in part ends
    // as neither relocation's value.
    if (overlaps(relocation.r_offset)) {
      return damaged_dynamic(std::string(what) + " write parts of one another's words");
    }
    // Code tests the slot of a weak import for null and calls through it otherwise: a word
    // written over that slot is what it calls.
    if (const auto same = by_address_.find(relocation.r_offset);
        same != by_address_.end() &&
        (fills_weak_import_slot(same->second) || fills_weak_import_slot(relocation))) {
      return damaged_dynamic(std::string(what) + " write over the slot of a weak import");
    }
    // A link writes the addresses of the file's own bytes this way, none past its segments.
    if (is_file_address_relocation(type) &&
        !segments_.maps(static_cast<std::uint64_t>(relocation.r_addend), 0)) {
      return damaged_dynamic(std::string(what) + " write an address outside the loadable segments");
    }
    by_address_[relocation.r_offset] = relocation;
    if (at / sizeof(Elf64_Rela) < relative && !is_relative_relocation(type)) {
      return damaged_dynamic("relocations counted as relative include one that is not");
    }
    if (type == kIndirectRelocation) {
      ++indirect_;
    } else if (!is_module_relocation(type)) {
      return damaged_dynamic(std::string(what) + " include one of type " + std::to_string(type) +
                             ", which no module needs");
    }
  }
  return std::nullopt;
}

bool Relocations::is_local(std::uint64_t index) const {
  if (index == 0) return true;
  return ELF64_ST_BIND(load<Elf64_Sym>(symbols_, index * sizeof(Elf64_Sym)).st_info) == STB_LOCAL;
}

bool Relocations::fills_weak_import_slot(const Elf64_Rela& relocation) const {
  const std::uint64_t index = ELF64_R_SYM(relocation.r_info);
  if (!is_slot_relocation(ELF64_R_TYPE(relocation.r_info)) || index == 0) return false;
  const auto symbol = load<Elf64_Sym>(symbols_, index * sizeof(Elf64_Sym));
  return ELF64_ST_BIND(symbol.st_info) == STB_WEAK && symbol.st_shndx == SHN_UNDEF;
}

bool Relocations::fills_slot_of(std::uint64_t index) const {
  return std::any_of(by_address_.begin(), by_address_.end(), [index](const auto& written) {
    const Elf64_Rela& relocation = written.second;
    return is_slot_relocation(ELF64_R_TYPE(relocation.r_info)) &&
           ELF64_R_SYM(relocation.r_info) == index;
  });
}

bool Relocations::overlaps(std::uint64_t offset) const {
  const std::uint64_t word = sizeof(std::uint64_t);
  if (const auto next = by_address_.upper_bound(offset);
      next != by_address_.end() && next->first - offset < word) {
    return true;
  }
  const auto at_or_after = by_address_.lower_bound(offset);
  return at_or_after != by_address_.begin() && offset - std::prev(at_or_after)->first < word;
}

// A relative relocation whose addend is code is one (the start files' initialiser entry is).
bool Relocations::calls_code(std::uint64_t slot) const {
  const auto relocation = by_address_.find(slot);
  if (relocation == by_address_.end()) return false;
  if (!is_relative_relocation(ELF64_R_TYPE(relocation->second.r_info))) return false;
  return segments_.maps(static_cast<std::uint64_t>(relocation->second.r_addend), 1, PF_X);
}

bool Relocations::binds_code_by_name(std::uint64_t slot) const {
  const auto found = by_address_.find(slot);
  if (found == by_address_.end()) return false;
  const Elf64_Rela& relocation = found->second;
  const std::uint64_t index = ELF64_R_SYM(relocation.r_info);
  if (!is_symbol_address_relocation(ELF64_R_TYPE(relocation.r_info)) || index == 0 ||
      index >= symbol_count_) {
    return false;
  }
  const auto symbol = load<Elf64_Sym>(symbols_, index * sizeof(Elf64_Sym));
  return symbol.st_shndx != SHN_UNDEF &&
         segments_.maps(symbol.st_value + static_cast<std::uint64_t>(relocation.r_addend), 1, PF_X);
}

namespace {

// The entries of the table of functions at `address_tag`, which the loader calls as they stand
// after relocation; refused unless each is code of the file. `kind` names the table's
// functions in the refusal.
vemt::Result<std::uint64_t> called_entries(const DynamicEntries& entries, const Segments& segments,
                                           const Relocations& relocations, Elf64_Sxword address_tag,
                                           Elf64_Sxword size_tag, std::string_view kind) {
  const Elf64_Xword size = entries.value(size_tag).value_or(0);
  const std::optional<Elf64_Xword> address = entries.value(address_tag);
  if (size != 0 && (!address || !segments.maps(*address, size))) {
    return damaged_dynamic(std::string(kind) + " table lies outside the loadable segments");
  }
  const std::uint64_t count = (size + sizeof(Elf64_Addr) - 1) / sizeof(Elf64_Addr);
  for (std::uint64_t at = 0; at < count; ++at) {
    const std::uint64_t slot = *address + at * sizeof(Elf64_Addr);
    if (relocations.binds_code_by_name(slot)) {
      // What a module's own constructor looks like when it is exported: no damage, but code
      // the loader would run before any call, by a name that another library could take.
      return vemt::Error::formatted(
          "the dynamic section's " + std::string(kind) +
          " table calls an exported function of the file: code that runs when the module is "
          "loaded is unmetered; build the values inside the call");
    }
    if (!relocations.calls_code(slot)) {
      return damaged_dynamic(std::string(kind) + " table has an entry that is no code of the file");
    }
  }
  return count;
}

// Refuses a function at `tag` that is no code of the file, or not the start of the start
// files' section `section` (at `expected`): a function of the start files is entered at its
// start, and anywhere else the loader would run the middle of some function's instructions.
vemt::Status check_called_function(const DynamicEntries& entries, const Segments& segments,
                                   Elf64_Sxword tag, std::optional<std::uint64_t> expected,
                                   std::string_view kind, std::string_view section) {
  const std::optional<Elf64_Xword> function = entries.value(tag);
  if (!function || *function == 0) return std::nullopt;
  if (!segments.maps(*function, 1, PF_X)) {
    return damaged_dynamic(std::string(kind) + " function is no code of the file");
  }
  if (function != expected) {
    return damaged_dynamic(std::string(kind) + " function is not the start of the section " +
                           std::string(section));
  }
  return std::nullopt;
}

}  // namespace

vemt::Status check_start_file_slots(const std::string& symbols, const std::string& names,
                                    const Relocations& relocations) {
  for (std::uint64_t index = 1; index < symbols.size() / sizeof(Elf64_Sym); ++index) {
    const auto symbol = load<Elf64_Sym>(symbols, index * sizeof(Elf64_Sym));
    if (ELF64_ST_BIND(symbol.st_info) != STB_WEAK || symbol.st_shndx != SHN_UNDEF) continue;
    vemt::Result<std::string> name = string_at(names, symbol.st_name);
    if (!name) return std::move(name).error();
    if (name.value() == "__gmon_start__" && !relocations.fills_slot_of(index)) {
      return damaged_dynamic(
          "relocations fill no slot with '__gmon_start__', which the C "
          "runtime's initialiser calls unless its slot is null");
    }
  }
  return std::nullopt;
}

vemt::Status read_initialisers(const DynamicEntries& entries, const Segments& segments,
                               const Relocations& relocations, const StartFileFunctions& functions,
                               DynamicSection& section) {
  for (const auto& [address_tag, size_tag, count] :
       {std::tuple{DT_INIT_ARRAY, DT_INIT_ARRAYSZ, &section.init_array_entries},
        std::tuple{DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, &section.preinit_array_entries}}) {
    vemt::Result<std::uint64_t> called =
        called_entries(entries, segments, relocations, address_tag, size_tag, "initialiser");
    if (!called) return std::move(called).error();
    *count = called.value();
  }
  if (vemt::Status damaged = check_called_function(entries, segments, DT_INIT, functions.init,
                                                   "initialiser", ".init")) {
    return damaged;
  }
  section.init_function = entries.value(DT_INIT).value_or(0) != 0;
  return std::nullopt;
}

vemt::Status check_finalisers(const DynamicEntries& entries, const Segments& segments,
                              const Relocations& relocations, const StartFileFunctions& functions) {
  vemt::Result<std::uint64_t> called =
      called_entries(entries, segments, relocations, DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "finaliser");
  if (!called) return std::move(called).error();
  return check_called_function(entries, segments, DT_FINI, functions.fini, "finaliser", ".fini");
}

}  // namespace vemt_host::internal
