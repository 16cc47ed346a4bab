// Faults in module code, raised without touching the heap.
//
// A C++ throw takes its exception object from the C++ runtime's allocator, which the module's
// accounting never sees. A fault needs no object: every guard discards it. So it unwinds with
// an exception object of its own class, one per thread in static storage; `catch (...)` takes
// any class, and ending the catch calls the object's cleanup, which has nothing to free. A
// thread has one fault in flight at most: a second one raised while the first unwinds or is
// being handled ends the process, as a throw from a destructor during unwinding would.
//
// Header-inline throws of the standard library reach `__vemt_library_fault` through the module
// prelude, and the out-of-line throw helpers (throw_helpers.cpp) call raise_fault directly.
#include <unwind.h>

#include <cstdint>
#include <exception>

#include "fault_site.hpp"
#include "vemt/fault.hpp"

namespace {

// "VEMTFLT\0": not the C++ runtime's class, so no handler takes the object for a C++ exception.
constexpr std::uint64_t kFaultExceptionClass = 0x56454d54464c5400;

void discard(_Unwind_Reason_Code, _Unwind_Exception*) noexcept {}

constinit thread_local _Unwind_Exception fault_exception
    __attribute__((tls_model("initial-exec"))) = {};

}  // namespace

extern "C" void __vemt_unwind_fault() {
  fault_exception.exception_class = kFaultExceptionClass;
  fault_exception.exception_cleanup = discard;
  _Unwind_RaiseException(&fault_exception);
  // Only returns when no frame catches it: an uncaught fault ends the process.
  std::terminate();
}

constinit thread_local const VemtFaultSite* __vemt_fault_site = nullptr;

extern "C" void __vemt_library_fault(const char* what) {
  vemt_module_std::raise_library_fault(what);
}
