// The exports check, the imports allow-list and the build note of a module file.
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

void check_exports(const std::vector<DynamicSymbol>& symbols, ModuleReport& report) {
  std::set<std::string> exported;
  for (const DynamicSymbol& symbol : symbols) {
    if (symbol.defined && !symbol.local) exported.insert(symbol.name);
  }
  for (const char* boundary : kBoundarySymbols) {
    if (exported.erase(boundary) == 0) report.missing_exports.emplace_back(boundary);
  }
  report.extra_exports.assign(exported.begin(), exported.end());
}

void check_imports(const std::vector<DynamicSymbol>& symbols, ModuleReport& report) {
  for (const DynamicSymbol& symbol : symbols) {
    if (symbol.defined || symbol.local) continue;
    ++report.imports;
    if (const std::optional<std::string_view> hint = import_hint(symbol)) {
      report.bypassing_imports.push_back({symbol, demangled_name(symbol.name), *hint});
    }
  }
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

vemt::Result<ModuleReport> check_module(std::string_view path) {
  vemt::Result<ElfFile> file = ElfFile::open(path);
  if (!file) return std::move(file).error();
  if (vemt::Status problem = file.value().loadability_problem()) return std::move(*problem);
  vemt::Result<std::vector<DynamicSymbol>> symbols = file.value().dynamic_symbols();
  if (!symbols) return std::move(symbols).error();
  vemt::Result<std::optional<BuildFingerprint>> build = read_build_fingerprint(file.value());
  if (!build) return std::move(build).error();

  ModuleReport report;
  check_exports(symbols.value(), report);
  check_imports(symbols.value(), report);
  report.build = std::move(build).value();
  return report;
}

}  // namespace vemt_host
