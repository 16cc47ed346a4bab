// Where a standard-library fault was raised from, as the metering plugin's fault-sites step
// records it: before each call of a throw helper it stores a pointer to the nearest frame of
// module code that the call was inlined into. The helpers report that location in place of
// their own, and take the pointer back to null, so that a later fault without a recorded site
// names no stale one.
#pragma once

#include <string_view>
#include <utility>

#include "vemt/fault.hpp"

struct VemtFaultSite {
  const char* file;
  unsigned line;
  unsigned column;
};

// The layout and name the plugin's step writes; initial-exec, as the fault's own object.
extern "C" constinit thread_local const VemtFaultSite* __vemt_fault_site
    __attribute__((visibility("hidden"), tls_model("initial-exec")));

namespace vemt_module_std {

// Raises a fault with the library's `message` at the recorded site, or at the caller's own
// location when none was recorded.
[[noreturn]] inline void raise_library_fault(std::string_view message,
                                             const char* file = __builtin_FILE(),
                                             unsigned line = __builtin_LINE(),
                                             unsigned column = __builtin_COLUMN()) {
  if (const VemtFaultSite* site = std::exchange(__vemt_fault_site, nullptr)) {
    vemt::raise_fault(message, site->file, site->line, site->column);
  }
  vemt::raise_fault(message, file, line, column);
}

}  // namespace vemt_module_std
