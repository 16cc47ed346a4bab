// The exports check, the imports allow-list, the load-time check and the build note of a module
// file.
#include "vemt_host/module_check.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "vemt/abi.hpp"

namespace vemt_host {
namespace {

using Names = std::set<std::string_view>;

// --- Hints -----------------------------------------------------------------------------------

constexpr std::string_view kAllocationHint =
    "it allocates or releases behind the memory accounting; allocate with operator new or a "
    "standard container, which the module's accounted allocator serves";
constexpr std::string_view kRuntimeNewHint =
    "the C++ runtime's global operator new/delete allocates outside the accounting; link the "
    "metering runtime, which replaces them inside the module (vemt_add_module does)";
constexpr std::string_view kThrowHelperHint =
    "this error helper of the C++ runtime allocates its exception outside the accounting; link "
    "the metering runtime, which defines it inside the module (vemt_add_module does)";
constexpr std::string_view kStandardLibraryHint =
    "code of the shared C++ standard library runs unmetered; use a facility whose code is "
    "compiled into the module (header templates), or write it in module code";
constexpr std::string_view kSystemHint =
    "a C library function beyond output and exit runs unmetered and may reach the system; "
    "module code may not use files, time, threads or processes, so compute it in module code";
constexpr std::string_view kForeignHint =
    "no host provides this library; a module may depend on the C++ standard library and libc "
    "only";
constexpr std::string_view kInitialiserHint =
    "code run when the module is loaded is unmetered and runs before any call; give variables "
    "constant initialisers (constexpr or constinit) or build the values inside the call";
constexpr std::string_view kIndirectFunctionHint =
    "the resolver of an indirect function runs when the module is loaded, unmetered; call one "
    "plain function and choose inside it";
constexpr std::string_view kNeededLibraryHint =
    "the loader runs a needed library's initialisers before the module's first call, and its "
    "code is unmetered; a module may depend on the C++ standard library and libc only";
constexpr std::string_view kSearchPathHint =
    "a module's libraries are the system's; a search path of its own could hand the loader "
    "other files under their names (link without -rpath)";
constexpr std::string_view kAuditorHint =
    "the loader would load and run that library with the module; link without it";

// --- What a module may import ----------------------------------------------------------------

// The shared allocator, which the host defines.
const Names kAllocator = {"vemt_alloc", "vemt_alloc_zeroed", "vemt_realloc", "vemt_release",
                          "vemt_alloc_failure"};

const Names kLibc = {
    // Formatted and plain output on the standard streams (the exhaustion and fault reports).
    "printf", "fprintf", "vprintf", "vfprintf", "snprintf", "vsnprintf", "puts", "fputs", "fputc",
    "putc", "putchar", "fwrite", "fflush", "stdout", "stderr", "__printf_chk", "__fprintf_chk",
    "__vfprintf_chk", "__snprintf_chk", "__vsnprintf_chk",
    // Exit, and the wait of a thread while another one reports exhaustion and exits.
    "exit", "_exit", "_Exit", "abort", "pause",
    // Memory and string primitives that the compiler emits calls to for copies and comparisons.
    "memcpy", "memmove", "memset", "memcmp", "bcmp", "memchr", "strlen", "strcmp", "__memcpy_chk",
    "__memmove_chk", "__memset_chk",
    // Read by inlined standard-library code to choose plain over atomic reference counts.
    "__libc_single_threaded",
    // Load and unload glue of the C runtime, and the stack protector's report.
    "__cxa_finalize", "__cxa_atexit", "__cxa_thread_atexit_impl", "__stack_chk_fail",
    // TLS support (the dynamic TLS model; the metering accumulators use initial-exec).
    "__tls_get_addr"};

const Names kExceptionRuntime = {
    "__cxa_allocate_exception",
    "__cxa_free_exception",
    "__cxa_throw",
    "__cxa_rethrow",
    "__cxa_begin_catch",
    "__cxa_end_catch",
    "__cxa_get_exception_ptr",
    "__cxa_call_unexpected",
    "__gxx_personality_v0",
    "_ZSt9terminatev",          // std::terminate
    "_ZTVSt9exception",         // the vtable of std::exception
    "_ZNSt9exceptionD2Ev",      // std::exception::~exception
    "_ZNKSt9exception4whatEv",  // std::exception::what
};

// The vtables of the runtime's typeinfo classes (class, single inheritance, pointer, ...).
constexpr std::string_view kTypeInfoVtables = "_ZTVN10__cxxabiv1";
// Type descriptions and their names (of int, std::exception, ...): data that exceptions carry
// and catch clauses match, no code.
constexpr std::string_view kTypeInfo = "_ZTI";
constexpr std::string_view kTypeInfoName = "_ZTS";

// Weak references of the C runtime's start files, which the module never relies on.
const Names kStartFiles = {"__gmon_start__", "_ITM_registerTMCloneTable",
                           "_ITM_deregisterTMCloneTable"};

// The libraries a module built by vemt_add_module needs: the C and C++ runtimes and the loader.
const Names kNeededLibraries = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"};

// The C library's entries of the profile runtime: it maps its profile memory itself and writes
// its one report straight to standard error when that memory runs out.
const Names kProfileRuntimeLibc = {"mmap", "write"};
constexpr std::string_view kProfileSymbol = "__vemt_profile";

// The C runtime's start files give every shared library one initialiser function (DT_INIT) and
// one entry of the initialiser table, which run no module code.
constexpr std::uint64_t kStartFileInitialisers = 1;

const Names kLibcAllocation = {"malloc",  "calloc",         "realloc",  "reallocarray",
                               "free",    "aligned_alloc",  "memalign", "valloc",
                               "pvalloc", "posix_memalign", "strdup",   "strndup"};

#ifdef VEMT_HOST_SANITIZED
// A host built with a sanitiser carries its runtime, and modules of the same build import it.
constexpr bool kSanitizedHost = true;
#else
constexpr bool kSanitizedHost = false;
#endif

bool is_sanitizer_runtime(std::string_view name) {
  for (std::string_view prefix : {"__asan_", "__ubsan_", "__tsan_", "__sanitizer_", "__sancov_"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

bool is_runtime_new_or_delete(std::string_view name) {
  for (std::string_view prefix : {"_Znw", "_Zna", "_Zdl", "_Zda"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<std::string_view> cxx_runtime_hint(std::string_view name) {
  if (kExceptionRuntime.contains(name) || name.starts_with(kTypeInfoVtables) ||
      name.starts_with(kTypeInfo) || name.starts_with(kTypeInfoName)) {
    return std::nullopt;
  }
  if (is_runtime_new_or_delete(name)) return kRuntimeNewHint;
  if (name.starts_with("_ZSt") && name.find("__throw_") != std::string_view::npos) {
    return kThrowHelperHint;
  }
  return kStandardLibraryHint;
}

std::string demangled_name(const std::string& name) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

// --- Exports ---------------------------------------------------------------------------------

constexpr const char* kBoundarySymbols[] = {
    vemt::kEntryPointSymbol,      vemt::kHelpSymbol,
    vemt::kFuelRemainingSymbol,   vemt::kRuntimeSignatureSymbol,
    vemt::kCurrMemoryUsageSymbol, vemt::kTotalMemoryUsageSymbol,
    vemt::kMaxMemoryUsageSymbol};

void check_exports(const std::vector<DynamicSymbol>& symbols, ModuleKind kind,
                   ModuleReport& report) {
  std::set<std::string> exported;
  for (const DynamicSymbol& symbol : symbols) {
    if (symbol.defined && !symbol.local) exported.insert(symbol.name);
  }
  for (const char* boundary : kBoundarySymbols) {
    if (exported.erase(boundary) == 0) report.missing_exports.emplace_back(boundary);
  }
  if (kind == ModuleKind::profile_twin && exported.erase(std::string(kProfileSymbol)) == 0) {
    report.missing_exports.emplace_back(kProfileSymbol);
  }
  report.extra_exports.assign(exported.begin(), exported.end());
}

bool profile_runtime_import(const DynamicSymbol& symbol, ModuleKind kind) {
  return kind == ModuleKind::profile_twin && symbol.version.starts_with("GLIBC_") &&
         kProfileRuntimeLibc.contains(symbol.name);
}

void check_imports(const std::vector<DynamicSymbol>& symbols, ModuleKind kind,
                   ModuleReport& report) {
  for (const DynamicSymbol& symbol : symbols) {
    if (symbol.defined || symbol.local) continue;
    ++report.imports;
    if (profile_runtime_import(symbol, kind)) continue;
    if (const std::optional<std::string_view> hint = import_hint(symbol)) {
      report.bypassing_imports.push_back({symbol, demangled_name(symbol.name), *hint});
    }
  }
}

bool allowed_library(std::string_view name) {
  if (kNeededLibraries.contains(name) || name.starts_with("ld-linux")) return true;
  // A sanitised build's modules may need the sanitiser's shared runtime.
  return kSanitizedHost && name.find("san") != std::string_view::npos;
}

std::string quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

std::string entries(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

void check_load_time_code(const DynamicSection& section, const std::vector<DynamicSymbol>& symbols,
                          ModuleReport& report) {
  std::vector<LoadTimeFinding>& found = report.load_time_code;
  if (section.preinit_array_entries > 0) {
    found.push_back({"has a pre-initialiser table of " + entries(section.preinit_array_entries),
                     kInitialiserHint});
  }
  // A sanitiser gives each unit of a sanitised build a constructor of its own, so a host of
  // such a build (a test build) counts no initialisers.
  if (!kSanitizedHost && section.init_array_entries > kStartFileInitialisers) {
    found.push_back({"has an initialiser table of " + entries(section.init_array_entries) +
                         ", beyond the C runtime's one",
                     kInitialiserHint});
  }
  for (const DynamicSymbol& symbol : symbols) {
    if (symbol.defined && symbol.ifunc) {
      found.push_back({"defines the indirect function " + quoted(demangled_name(symbol.name)),
                       kIndirectFunctionHint});
    }
  }
  if (section.irelative_relocations > 0) {
    found.push_back({"has " + std::to_string(section.irelative_relocations) +
                         " indirect-function relocation" +
                         (section.irelative_relocations == 1 ? "" : "s"),
                     kIndirectFunctionHint});
  }
  for (const std::string& library : section.needed) {
    if (!allowed_library(library)) {
      found.push_back({"needs the library " + quoted(library), kNeededLibraryHint});
    }
  }
  for (const std::string& path : section.search_paths) {
    found.push_back(
        {"asks the loader to search " + quoted(path) + " for its libraries", kSearchPathHint});
  }
  for (const std::string& library : section.auditors) {
    found.push_back(
        {"names " + quoted(library) + " as an auditing or filter library", kAuditorHint});
  }
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + quoted(name);
  return text;
}

std::string import_line(const BypassingImport& import) {
  std::string symbol = import.symbol.name;
  if (!import.symbol.version.empty()) symbol += "@" + import.symbol.version;
  std::string named = quoted(import.demangled);
  if (import.demangled != import.symbol.name) {
    named += " (" + symbol + ")";
  } else if (!import.symbol.version.empty()) {
    named += " (" + import.symbol.version + ")";
  }
  return "error: imports " + named + ": " + std::string(import.hint);
}

}  // namespace

std::optional<std::string_view> import_hint(const DynamicSymbol& symbol) {
  const std::string_view name = symbol.name;
  const std::string_view version = symbol.version;
  // libc, and __tls_get_addr of the dynamic loader.
  if (version.starts_with("GLIBC_")) {
    if (kLibc.contains(name)) return std::nullopt;
    return kLibcAllocation.contains(name) ? kAllocationHint : kSystemHint;
  }
  if (version.starts_with("GCC_")) {
    if (name.starts_with("_Unwind_") || name == "__gcc_personality_v0") return std::nullopt;
    return kStandardLibraryHint;
  }
  if (version.starts_with("GLIBCXX_") || version.starts_with("CXXABI_")) {
    return cxx_runtime_hint(name);
  }
  if (!version.empty()) return kForeignHint;
  if (kAllocator.contains(name)) return std::nullopt;
  if (symbol.weak && kStartFiles.contains(name)) return std::nullopt;
  if (kSanitizedHost && is_sanitizer_runtime(name)) return std::nullopt;
  // An unversioned reference to a name of libc or the C++ runtime, as a statically linked or
  // unusually built module may have: judged by its name.
  if (kLibcAllocation.contains(name)) return kAllocationHint;
  if (name.starts_with("_Z")) return cxx_runtime_hint(name);
  return kForeignHint;
}

vemt::Result<BuildFingerprint> parse_build_fingerprint(std::string_view text) {
  // A writer may end the text with a NUL, as C strings in notes often are.
  while (text.ends_with('\0')) text.remove_suffix(1);
  BuildFingerprint fingerprint;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    ++line_number;
    if (line.empty()) continue;
    const std::size_t equals = line.find('=');
    if (equals == 0 || equals == std::string_view::npos) {
      return vemt::Error::formatted("build note: line " + std::to_string(line_number) +
                                    " is not key=value: '" + std::string(line) + "'");
    }
    fingerprint.entries.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  return fingerprint;
}

vemt::Result<std::optional<BuildFingerprint>> read_build_fingerprint(const ElfFile& file) {
  vemt::Result<std::optional<std::string>> note = file.find_note(kBuildNoteOwner, kBuildNoteType);
  if (!note) return std::move(note).error();
  if (!note.value()) return std::optional<BuildFingerprint>();
  vemt::Result<BuildFingerprint> fingerprint = parse_build_fingerprint(*note.value());
  if (!fingerprint) return std::move(fingerprint).error();
  return std::optional<BuildFingerprint>(std::move(fingerprint).value());
}

vemt::Result<ModuleReport> check_module(std::string_view path, ModuleKind kind) {
  vemt::Result<ElfFile> file = ElfFile::open(path);
  if (!file) return std::move(file).error();
  if (vemt::Status problem = file.value().loadability_problem()) return std::move(*problem);
  vemt::Result<DynamicSection> dynamic = file.value().dynamic_section();
  if (!dynamic) return std::move(dynamic).error();
  vemt::Result<std::vector<DynamicSymbol>> symbols = file.value().dynamic_symbols();
  if (!symbols) return std::move(symbols).error();
  vemt::Result<std::optional<BuildFingerprint>> build = read_build_fingerprint(file.value());
  if (!build) return std::move(build).error();

  ModuleReport report;
  check_exports(symbols.value(), kind, report);
  check_imports(symbols.value(), kind, report);
  check_load_time_code(dynamic.value(), symbols.value(), report);
  report.build = std::move(build).value();
  return report;
}

std::vector<std::string> finding_lines(const ModuleReport& report) {
  std::vector<std::string> lines;
  if (!report.missing_exports.empty()) {
    lines.push_back("error: does not export " + joined(report.missing_exports) +
                    ": define entry_point and help as vemt/abi.hpp declares them, and link "
                    "the metering runtime for the five globals (vemt_add_module does)");
  }
  if (!report.extra_exports.empty()) {
    lines.push_back("error: exports " + joined(report.extra_exports) +
                    " beyond the seven boundary symbols: hide them (vemt_add_module's "
                    "version script exports the boundary symbols only)");
  }
  for (const BypassingImport& import : report.bypassing_imports) {
    lines.push_back(import_line(import));
  }
  for (const LoadTimeFinding& finding : report.load_time_code) {
    lines.push_back("error: " + finding.what + ": " + std::string(finding.hint));
  }
  return lines;
}

}  // namespace vemt_host
