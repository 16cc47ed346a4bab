// The dynamic symbols, the libraries their versions are required of, and the hash tables, as the
// loader finds them through the dynamic section.
#include <elf.h>

#include <algorithm>

#include "elf_bytes.hpp"
#include "elf_dynamic.hpp"
#include "elf_versions.hpp"
#include "vemt/abi.hpp"

namespace vemt_host::internal {

namespace {

// The module's exported variables, which the host writes.
bool is_meter(std::string_view name) {
  for (const char* meter :
       {vemt::kFuelRemainingSymbol, vemt::kRuntimeSignatureSymbol, vemt::kCurrMemoryUsageSymbol,
        vemt::kTotalMemoryUsageSymbol, vemt::kMaxMemoryUsageSymbol}) {
    if (name == meter) return true;
  }
  return false;
}

}  // namespace

// The loader finds the dynamic symbols and their names at the addresses of the dynamic
// section; dynamic_symbols reads those of the section headers. A file where the two differ
// would show the check one table and have the loader bind another: both must be the same
// bytes.
vemt::Result<Elf64_Shdr> bound_symbol_table(Elf64_Xword symbols_at, Elf64_Xword names_at,
                                            const DynamicEntries& entries, const Segments& segments,
                                            const SectionHeaders& sections) {
  const std::optional<std::size_t> index = sections.first_of_type(SHT_DYNSYM);
  if (!index) return vemt::Error::fixed("it has no dynamic symbol table");
  const Elf64_Shdr& symbol_table = sections.headers[*index];
  const std::size_t names = symbol_table.sh_link;
  const bool same_symbols =
      symbol_table.sh_addr == symbols_at &&
      segments.file_offset(symbols_at, symbol_table.sh_size) == symbol_table.sh_offset;
  const bool same_names = names < sections.headers.size() &&
                          sections.headers[names].sh_addr == names_at &&
                          segments.file_offset(names_at, 0) == sections.headers[names].sh_offset;
  if (!same_symbols || !same_names) {
    return damaged_dynamic("symbol table is not the one its section headers describe");
  }
  // The same holds for the symbols' versions and the versions they require.
  for (const auto& [tag, type] :
       {std::pair{DT_VERSYM, SHT_GNU_versym}, std::pair{DT_VERNEED, SHT_GNU_verneed},
        std::pair{DT_VERDEF, SHT_GNU_verdef}}) {
    const std::optional<std::size_t> versions = sections.first_of_type(type);
    const std::optional<Elf64_Xword> address = entries.value(tag);
    const bool same =
        versions ? address == sections.headers[*versions].sh_addr &&
                       segments.file_offset(*address, 0) == sections.headers[*versions].sh_offset
                 : !address;
    if (!same)
      return damaged_dynamic("symbol versions are not the ones its section headers describe");
  }
  if (const std::optional<std::size_t> needed = sections.first_of_type(SHT_GNU_verneed);
      needed && entries.value(DT_VERNEEDNUM) != sections.headers[*needed].sh_info) {
    return damaged_dynamic("count of required versions is not its section headers' count");
  }
  return symbol_table;
}

vemt::Status check_bound_symbols(const std::string& symbols, const std::string& names,
                                 const Segments& segments) {
  const std::uint64_t count = symbols.size() / sizeof(Elf64_Sym);
  for (std::uint64_t i = 1; i < count; ++i) {
    const auto symbol = load<Elf64_Sym>(symbols, i * sizeof(Elf64_Sym));
    // The loader binds a local symbol, or one not of default visibility, to the file itself at
    // the symbol's value: an undefined one would become the address of the file's first byte.
    if (symbol.st_shndx == SHN_UNDEF && (ELF64_ST_BIND(symbol.st_info) == STB_LOCAL ||
                                         ELF64_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT)) {
      return damaged_dynamic("symbol " + std::to_string(i) + " is undefined but local to the file");
    }
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx == SHN_ABS || type == STT_TLS) continue;
    Elf64_Word access = 0;
    if (type == STT_OBJECT) {
      vemt::Result<std::string> name = string_at(names, symbol.st_name);
      if (!name) return std::move(name).error();
      if (is_meter(name.value())) access = PF_W;
    }
    if (!segments.maps(symbol.st_value, std::max<Elf64_Xword>(symbol.st_size, 1), access)) {
      return damaged_dynamic("symbol " + std::to_string(i) +
                             " lies outside the loadable segments it needs");
    }
  }
  return std::nullopt;
}

vemt::Status check_versioned_libraries(const std::string& needed, Elf64_Word files,
                                       const std::string& strings,
                                       const std::vector<std::string>& libraries) {
  vemt::Result<RequiredVersions> required = required_versions(needed, files, strings);
  if (!required) return std::move(required).error();
  for (const std::string& library : required.value().libraries) {
    if (std::find(libraries.begin(), libraries.end(), library) == libraries.end()) {
      return damaged_dynamic("version requirements name '" + library +
                             "', a library it does not need");
    }
  }
  return std::nullopt;
}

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

}  // namespace vemt_host::internal
