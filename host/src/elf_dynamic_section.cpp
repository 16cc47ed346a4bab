// The dynamic section as the loader reads it, through the program headers, and what it makes
// the loader do before the module's first call.
#include <elf.h>

#include <tuple>
#include <utility>

#include "elf_bytes.hpp"
#include "elf_dynamic.hpp"
#include "elf_tables.hpp"
#include "vemt_host/elf_file.hpp"

namespace vemt_host {

namespace internal {

// Callers pass the rest of the sentence, noun first: "string table is missing" gives "damaged: the
// dynamic section's string table is missing".
vemt::Error damaged_dynamic(std::string_view what) {
  return vemt::Error::formatted("damaged: the dynamic section's " + std::string(what));
}

// An absent tag gives nullopt, which stays distinct from a stored zero until a caller merges the
// two with value_or(0). Tags that name files are not found here, since dynamic_entries keeps them
// in `names`.
std::optional<Elf64_Xword> DynamicEntries::value(Elf64_Sxword tag) const {
  const auto found = values.find(tag);
  return found == values.end() ? std::nullopt : std::optional<Elf64_Xword>(found->second);
}

namespace {

// The tags listed hold string table offsets. One added here also needs a case in read_file_names,
// or its string is filed under the auditors.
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

}  // namespace

// Splits the entries into `names`, which keeps repeats in file order, and `values`, which holds
// one value per tag. Entries are 16 bytes: of 40 bytes, those at 0 and 16 are read and the last 8
// are not. Empty input fails like any other without DT_NULL.
vemt::Result<DynamicEntries> dynamic_entries(const std::string& bytes) {
  DynamicEntries entries;
  for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= bytes.size(); at += sizeof(Elf64_Dyn)) {
    const auto entry = load<Elf64_Dyn>(bytes, at);
    // Whatever follows the terminator is ignored, even if it looks like further entries.
    if (entry.d_tag == DT_NULL) return entries;
    if (names_a_file(entry.d_tag)) {
      entries.names.emplace_back(entry.d_tag, entry.d_un.d_val);
    } else {
      // When a tag repeats, the last entry stands.
      entries.values[entry.d_tag] = entry.d_un.d_val;
    }
  }
  return damaged_dynamic("entries run past its end without DT_NULL");
}

}  // namespace internal

namespace {

using internal::damaged_dynamic;

// The libraries, search paths and auditors that the entries name in the string table.
vemt::Status read_file_names(const internal::DynamicEntries& entries, const std::string& strings,
                             DynamicSection& section) {
  // Stops at the first offset that gives no string, leaving `section` partly filled;
  // dynamic_section then returns the error and drops it.
  for (const auto& [tag, offset] : entries.names) {
    vemt::Result<std::string> name = internal::string_at(strings, offset);
    if (!name) return std::move(name).error();
    switch (tag) {
      case DT_NEEDED:
        section.needed.push_back(std::move(name).value());
        break;
      case DT_RPATH:
      case DT_RUNPATH:
        section.search_paths.push_back(std::move(name).value());
        break;
      // DT_AUDIT, DT_DEPAUDIT, DT_FILTER and DT_AUXILIARY all end here, so filter libraries count
      // among the auditors.
      default:
        section.auditors.push_back(std::move(name).value());
    }
  }
  return std::nullopt;
}

// The starts of the executable sections .init and .fini, found by the section `names`.
internal::StartFileFunctions section_starts(const internal::SectionHeaders& sections,
                                            const std::string& names) {
  internal::StartFileFunctions functions;
  for (const Elf64_Shdr& section : sections.headers) {
    if (section.sh_type != SHT_PROGBITS || (section.sh_flags & SHF_EXECINSTR) == 0) continue;
    const vemt::Result<std::string> name = internal::string_at(names, section.sh_name);
    // An unreadable name only means that this section is not a match. If two sections share a
    // name, the later one's address stands.
    if (!name) continue;
    if (name.value() == ".init") functions.init = section.sh_addr;
    if (name.value() == ".fini") functions.fini = section.sh_addr;
  }
  return functions;
}

}  // namespace

vemt::Result<internal::StartFileFunctions> ElfFile::start_file_functions(
    const internal::SectionHeaders& sections) const {
  const Elf64_Half names_index = internal::load<Elf64_Ehdr>(header_).e_shstrndx;
  // A file without usable section names is not refused here: both starts keep their defaults, and
  // the checks of DT_INIT and DT_FINI compare against those.
  if (names_index == SHN_UNDEF || names_index >= sections.headers.size()) {
    return internal::StartFileFunctions{};
  }
  vemt::Result<std::string> names = section_bytes(sections, names_index, "the section names");
  if (!names) return std::move(names).error();
  return section_starts(sections, names.value());
}

// Each step relies on the ones before it: strings, then symbols, hash tables, relocations,
// initialisers and finalisers, and last the required versions. `section` fills up along the way
// and is returned only once all of them pass.
vemt::Result<DynamicSection> ElfFile::dynamic_section() const {
  vemt::Result<std::string> headers = program_headers();
  if (!headers) return std::move(headers).error();
  vemt::Result<internal::Segments> mapped = internal::loaded_segments(headers.value());
  if (!mapped) return std::move(mapped).error();
  const internal::Segments& segments = mapped.value();
  vemt::Result<std::string> bytes =
      read(segments.dynamic.p_offset, segments.dynamic.p_filesz, "the dynamic section");
  if (!bytes) return std::move(bytes).error();
  vemt::Result<internal::DynamicEntries> found = internal::dynamic_entries(bytes.value());
  if (!found) return std::move(found).error();
  const internal::DynamicEntries& entries = found.value();

  // A table the loader reads at an address of the file.
  const auto table = [&](Elf64_Sxword address_tag, std::uint64_t size,
                         std::string_view what) -> vemt::Result<std::string> {
    const std::optional<Elf64_Xword> address = entries.value(address_tag);
    // An absent table reads as empty, so a caller looping over its entries does nothing.
    if (!address) return std::string();
    const std::optional<std::uint64_t> offset = segments.file_offset(*address, size);
    if (!offset) return damaged_dynamic(std::string(what) + " lies outside the loadable segments");
    return read(*offset, size, what);
  };

  const std::optional<Elf64_Xword> strings_at = entries.value(DT_STRTAB);
  const std::optional<Elf64_Xword> strings_size = entries.value(DT_STRSZ);
  // Both are needed before `table` is called, which would otherwise turn a missing DT_STRTAB into
  // an empty table.
  if (!strings_at || !strings_size) return damaged_dynamic("string table is missing");
  vemt::Result<std::string> strings = table(DT_STRTAB, *strings_size, "string table");
  if (!strings) return std::move(strings).error();
  DynamicSection section;
  if (vemt::Status damaged = read_file_names(entries, strings.value(), section)) {
    return std::move(*damaged);
  }

  const std::optional<Elf64_Xword> symbols_at = entries.value(DT_SYMTAB);
  if (!symbols_at) return damaged_dynamic("symbol table is missing");
  // The dynamic section gives no symbol count, so it comes from the section headers, once
  // bound_symbol_table has found that both describe the same table.
  vemt::Result<internal::SectionHeaders> all = sections();
  if (!all) return std::move(all).error();
  vemt::Result<Elf64_Shdr> symbol_table =
      internal::bound_symbol_table(*symbols_at, *strings_at, entries, segments, all.value());
  if (!symbol_table) return std::move(symbol_table).error();
  // Rounds down to whole symbols of 24 bytes: a size of 100 gives 4 symbols, and 96 bytes are
  // read.
  const std::uint64_t symbol_count = symbol_table.value().sh_size / sizeof(Elf64_Sym);
  vemt::Result<std::string> symbols =
      read(symbol_table.value().sh_offset, symbol_count * sizeof(Elf64_Sym), "the symbols");
  if (!symbols) return std::move(symbols).error();
  if (vemt::Status damaged =
          internal::check_bound_symbols(symbols.value(), strings.value(), segments)) {
    return std::move(*damaged);
  }
  for (const auto& [tag, what] :
       {std::pair{DT_GNU_HASH, "GNU hash table"}, std::pair{DT_HASH, "hash table"}}) {
    const std::optional<Elf64_Xword> address = entries.value(tag);
    // Either hash table may be absent; if both are present, both are checked.
    if (!address) continue;
    // The hash tables carry no size: what the segment holds from their start is read.
    const auto extent = segments.file_extent(*address);
    if (!extent) return damaged_dynamic(std::string(what) + " lies outside the loadable segments");
    vemt::Result<std::string> hash = read(extent->first, extent->second, what);
    if (!hash) return std::move(hash).error();
    if (vemt::Status damaged = tag == DT_GNU_HASH
                                   ? internal::check_gnu_hash(hash.value(), symbol_count)
                                   : internal::check_sysv_hash(hash.value(), symbol_count)) {
      return std::move(*damaged);
    }
  }

  // Comes before the tables are read: it ensures that each has its size and that entries carry
  // addends, as the division by sizeof(Elf64_Rela) below assumes.
  if (vemt::Status damaged = internal::check_relocation_forms(entries)) return std::move(*damaged);
  // One object takes both tables, so a call relocation that overlaps a word of the first table is
  // noticed too.
  internal::Relocations relocations(segments, symbols.value());
  // The loader applies the first DT_RELACOUNT relocations as relative ones, unread.
  for (const auto& [address_tag, size_tag, what, relative] :
       {std::tuple{DT_RELA, DT_RELASZ, "relocations", entries.value(DT_RELACOUNT).value_or(0)},
        std::tuple{DT_JMPREL, DT_PLTRELSZ, "call relocations", Elf64_Xword{0}}}) {
    const Elf64_Xword size = entries.value(size_tag).value_or(0);
    // Relocations::add steps 24 bytes at a time and would load past the end of a partial entry: 72
    // bytes hold three entries, 80 are refused.
    if (size % sizeof(Elf64_Rela) != 0) {
      return damaged_dynamic(std::string(what) + " do not fill whole entries");
    }
    vemt::Result<std::string> added = table(address_tag, size, what);
    if (!added) return std::move(added).error();
    if (vemt::Status damaged = relocations.add(added.value(), what, relative)) {
      return std::move(*damaged);
    }
  }
  // Read after both tables are added, so it counts the indirect relocations of either.
  section.irelative_relocations = relocations.indirect();
  if (vemt::Status damaged =
          internal::check_start_file_slots(symbols.value(), strings.value(), relocations)) {
    return std::move(*damaged);
  }
  vemt::Result<internal::StartFileFunctions> functions = start_file_functions(all.value());
  if (!functions) return std::move(functions).error();
  // The function tables are judged by what relocation writes into their slots, so `relocations`
  // must be complete by now.
  if (vemt::Status damaged =
          internal::read_initialisers(entries, segments, relocations, functions.value(), section)) {
    return std::move(*damaged);
  }
  // Finalisers are only checked; nothing about them is recorded in `section`.
  if (vemt::Status damaged =
          internal::check_finalisers(entries, segments, relocations, functions.value())) {
    return std::move(*damaged);
  }
  // Without this section there is nothing to compare: bound_symbol_table has already refused a
  // DT_VERNEED that lacks one.
  if (const std::optional<std::size_t> needs = all.value().first_of_type(SHT_GNU_verneed)) {
    vemt::Result<std::string> needed =
        section_bytes(all.value(), *needs, "the version-needed section");
    if (!needed) return std::move(needed).error();
    // Compares with the DT_NEEDED names that read_file_names collected. bound_symbol_table has
    // already matched sh_info to DT_VERNEEDNUM.
    if (vemt::Status damaged = internal::check_versioned_libraries(
            needed.value(), all.value().headers[*needs].sh_info, strings.value(), section.needed)) {
      return std::move(*damaged);
    }
  }
  return section;
}

}  // namespace vemt_host
