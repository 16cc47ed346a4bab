// Loading an algorithm module and reaching its seven exports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vemt/abi.hpp"
#include "vemt/error.hpp"

namespace vemt_host {

// The module's three memory counters, in bytes, since it was loaded.
struct MemoryCounters {
  std::int64_t current = 0;
  std::int64_t total = 0;
  std::int64_t peak = 0;

  bool operator==(const MemoryCounters&) const = default;
};

// A loaded module; unloads it when it ends. Error values made by the module refer to code
// inside it, so release them before the `Module` that made them ends.
class Module {
 public:
  // Loads the shared library at `path` with every symbol bound now and none added to the
  // process's global scope, and resolves the seven exports. A path without a slash names a
  // file in the current directory, never one found through the library search path. The error
  // names the file and, for a missing export, the symbol.
  static vemt::Result<Module> load(std::string_view path);

  // Why the file at `path` cannot be a module at all (unreadable, not a shared library of this
  // machine), without loading it: the reason `load` would give; nothing when it may be one.
  static vemt::Status file_problem(std::string_view path);

  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  const std::string& path() const noexcept { return path_; }

  // The exported functions, called as they are: `entry_point` takes over `hyperparameter_text`
  // and the caller owns the error value it returns.
  VemtError* entry_point(const vemt_challenges::knapsack::Challenge& challenge,
                         VemtSolutionCallback solution_callback,
                         VemtHyperparameterText hyperparameter_text) const;
  void help() const;

  // The exported globals. The module changes them with relaxed atomic operations, so they are
  // read and written the same way here.
  std::int64_t fuel_remaining() const noexcept;
  void set_fuel_remaining(std::int64_t fuel) const noexcept;
  std::uint64_t runtime_signature() const noexcept;
  MemoryCounters memory_counters() const noexcept;

  // The address of an export beyond the seven (such as a profile twin's `__vemt_profile`), or
  // null when the module has none of that name.
  void* extra_export(const char* symbol) const noexcept;

 private:
  struct Exports {
    vemt::EntryPointFn entry_point = nullptr;
    vemt::HelpFn help = nullptr;
    std::int64_t* fuel_remaining = nullptr;
    std::uint64_t* runtime_signature = nullptr;
    std::int64_t* curr_memory_usage = nullptr;
    std::int64_t* total_memory_usage = nullptr;
    std::int64_t* max_memory_usage = nullptr;
  };

  Module(std::string path, void* handle, Exports exports) noexcept;
  void unload() noexcept;

  std::string path_;
  void* handle_ = nullptr;
  Exports exports_;
};

}  // namespace vemt_host
