// What a host should know about a module file before it loads it: whether it exports exactly
// the seven boundary symbols, which of its imports would run code or allocate memory outside
// metering and accounting, what it would run or load at load time, and the build fingerprint
// it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemt/error.hpp"
#include "vemt_host/elf_file.hpp"

namespace vemt_host {

// The note that records how a module was built: owner "vemt", type 1, in the section
// `.note.vemt.build`; its descriptor is UTF-8 text, one `key=value` per line (compiler=…,
// pass=…, flags=…, and possibly more).
inline constexpr std::string_view kBuildNoteOwner = "vemt";
inline constexpr std::uint32_t kBuildNoteType = 1;

// The keys and values of a build note, in the note's order.
struct BuildFingerprint {
  std::vector<std::pair<std::string, std::string>> entries;
};

// The build note's text, line by line; refuses a line that is not `key=value`.
vemt::Result<BuildFingerprint> parse_build_fingerprint(std::string_view text);

// The module's build fingerprint, or absent when the file carries no build note.
vemt::Result<std::optional<BuildFingerprint>> read_build_fingerprint(const ElfFile& file);

// Why a module may not import `symbol`, as a hint of what to do instead; absent when it may.
// A module may import the C library's output and exit (and the memory and string primitives
// the compiler emits calls to), the shared allocator, the C++ exception runtime and unwinder,
// and TLS support. Everything else runs outside metering or allocates outside accounting.
std::optional<std::string_view> import_hint(const DynamicSymbol& symbol);

// A profile twin is a module with one more export, which reads its profile, and a runtime that
// maps its profile memory and reports running out of it.
enum class ModuleKind { module, profile_twin };

struct BypassingImport {
  DynamicSymbol symbol;
  std::string demangled;  // the C++ name, or the symbol's name when it is not a mangled one
  std::string_view hint;
};

struct LoadTimeFinding {
  std::string what;  // what the file asks the loader to run or load
  std::string_view hint;
};

struct ModuleReport {
  std::vector<std::string> missing_exports;  // boundary symbols it does not define
  std::vector<std::string> extra_exports;    // symbols it defines beyond them
  std::size_t imports = 0;                   // imports checked
  std::vector<BypassingImport> bypassing_imports;
  // What the loader would run or load before the first call, each with why it may not.
  std::vector<LoadTimeFinding> load_time_code;
  std::optional<BuildFingerprint> build;

  bool ok() const noexcept {
    return missing_exports.empty() && extra_exports.empty() && bypassing_imports.empty() &&
           load_time_code.empty();
  }
};

// Reads the module file without loading it: a few reads of its headers and tables, cheap
// enough to run before every load. The error says why the file cannot be read as a module at
// all (what the loader would refuse, or follow out of the file).
vemt::Result<ModuleReport> check_module(std::string_view path,
                                        ModuleKind kind = ModuleKind::module);

// The report's findings as lines of text, each a sentence that names the problem and what to
// do; the lines `vemt check` prints, and the reason a command that loads modules gives for
// refusing one.
std::vector<std::string> finding_lines(const ModuleReport& report);

}  // namespace vemt_host
