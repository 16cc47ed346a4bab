// Loading a module with dlopen and resolving its exports.
#include "vemt_host/module.hpp"

#include <dlfcn.h>

#include <atomic>
#include <optional>
#include <utility>

#include "vemt_host/elf_file.hpp"

namespace vemt_host {
namespace {

// dlopen searches the library path for a name without a slash; a module is always a file.
std::string file_path(std::string_view path) {
  // A bare name such as "m.so" becomes "./m.so", while "build/m.so" or "/opt/m.so" already has a
  // slash and passes unchanged.
  if (path.find('/') != std::string_view::npos) return std::string(path);
  return "./" + std::string(path);
}

// dlerror hands over the pending message and clears it, so this has to run right after the failed
// call and only once per failure. The text is copied into a string because a later loader call may
// overwrite the loader's buffer.
std::string dl_error_text() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown dynamic loader error";
}

// A clear reason for a file that cannot be a module at all, before dlopen tries it: the
// system loader maps whatever the file's headers claim and faults on a truncated file.
vemt::Status check_file(const std::string& path) {
  vemt::Result<ElfFile> file = ElfFile::open(path);
  // A file that does not open and a file that opens but cannot be loaded end up in the same
  // Status, so both get the same message prefix below. An empty Status means no problem.
  vemt::Status problem =
      file ? file.value().loadability_problem() : vemt::Status(std::move(file).error());
  if (!problem) return std::nullopt;
  return vemt::Error::formatted("cannot load module '" + path +
                                "': " + std::string(problem->message()));
}

// T is deduced from the slot, so the declared type of the Exports field alone decides how the
// address is used. On false the slot keeps its old value.
template <class T>
bool resolve(void* handle, const char* symbol, T& slot) {
  dlerror();
  void* address = dlsym(handle, symbol);
  if (address == nullptr) return false;
  slot = reinterpret_cast<T>(address);
  return true;
}

}  // namespace

// Runs the same path rule and file check as load, but stops before dlopen, so no code of the
// module runs.
vemt::Status Module::file_problem(std::string_view path) {
  return check_file(file_path(path));
}

vemt::Result<Module> Module::load(std::string_view requested_path) {
  std::string path = file_path(requested_path);
  if (vemt::Status error = check_file(path)) return std::move(*error);

  // RTLD_NOW binds every function reference here, so an unresolved import fails the load instead
  // of a later call. RTLD_LOCAL keeps the module's symbols out of the lookups of libraries loaded
  // later, as modules all export the same names.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return vemt::Error::formatted("'" + path + "' is not a loadable module: " + dl_error_text());
  }
  // Owns the handle from here, so a missing export unloads the library again.
  Module module(std::move(path), handle, {});
  // A reference into the module, so each resolve below writes straight into the object that is
  // returned.
  Exports& exports = module.exports_;
  // All the lookups run before the loop looks at a result; with several exports missing, the error
  // names the first in table order.
  const std::pair<const char*, bool> resolved[] = {
      {vemt::kEntryPointSymbol, resolve(handle, vemt::kEntryPointSymbol, exports.entry_point)},
      {vemt::kHelpSymbol, resolve(handle, vemt::kHelpSymbol, exports.help)},
      {vemt::kFuelRemainingSymbol,
       resolve(handle, vemt::kFuelRemainingSymbol, exports.fuel_remaining)},
      {vemt::kRuntimeSignatureSymbol,
       resolve(handle, vemt::kRuntimeSignatureSymbol, exports.runtime_signature)},
      {vemt::kCurrMemoryUsageSymbol,
       resolve(handle, vemt::kCurrMemoryUsageSymbol, exports.curr_memory_usage)},
      {vemt::kTotalMemoryUsageSymbol,
       resolve(handle, vemt::kTotalMemoryUsageSymbol, exports.total_memory_usage)},
      {vemt::kMaxMemoryUsageSymbol,
       resolve(handle, vemt::kMaxMemoryUsageSymbol, exports.max_memory_usage)},
  };
  for (const auto& [symbol, found] : resolved) {
    if (!found) {
      // The local path was moved into the module, so the message has to read module.path_.
      return vemt::Error::formatted("module '" + module.path_ + "' does not export '" + symbol +
                                    "'");
    }
  }
  return module;
}

Module::Module(std::string path, void* handle, Exports exports) noexcept
    : path_(std::move(path)), handle_(handle), exports_(exports) {}

// Clearing the source's handle leaves one owner, so dlclose runs once per load. The source's
// exports are emptied too, so its accessors must not be called afterwards.
Module::Module(Module&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      exports_(std::exchange(other.exports_, {})) {}

Module& Module::operator=(Module&& other) noexcept {
  // Without this test a self-move would unload the library that the object still has to own.
  if (this != &other) {
    unload();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
    exports_ = std::exchange(other.exports_, {});
  }
  return *this;
}

Module::~Module() {
  unload();
}

void Module::unload() noexcept {
  // The handle is cleared as it is taken, so a repeated call, or one on a moved-from module, does
  // nothing. Pointers obtained from the library are invalid after this.
  if (void* handle = std::exchange(handle_, nullptr)) dlclose(handle);
}

VemtError* Module::entry_point(const vemt_challenges::knapsack::Challenge& challenge,
                               VemtSolutionCallback solution_callback,
                               VemtHyperparameterText hyperparameter_text) const {
  return exports_.entry_point(&challenge, solution_callback, hyperparameter_text);
}

void Module::help() const {
  exports_.help();
}

std::int64_t Module::fuel_remaining() const noexcept {
  return std::atomic_ref(*exports_.fuel_remaining).load(std::memory_order_relaxed);
}

// Const because the write goes to the module's own global through a pointer; the Module object
// itself does not change.
void Module::set_fuel_remaining(std::int64_t fuel) const noexcept {
  std::atomic_ref(*exports_.fuel_remaining).store(fuel, std::memory_order_relaxed);
}

std::uint64_t Module::runtime_signature() const noexcept {
  return std::atomic_ref(*exports_.runtime_signature).load(std::memory_order_relaxed);
}

// Each load is atomic, but the three together are no snapshot: a module thread still allocating
// may change one counter between two loads.
MemoryCounters Module::memory_counters() const noexcept {
  constexpr auto load = [](std::int64_t* counter) {
    return std::atomic_ref(*counter).load(std::memory_order_relaxed);
  };
  return {.current = load(exports_.curr_memory_usage),
          .total = load(exports_.total_memory_usage),
          .peak = load(exports_.max_memory_usage)};
}

void* Module::extra_export(const char* symbol) const noexcept {
  return dlsym(handle_, symbol);
}

}  // namespace vemt_host
