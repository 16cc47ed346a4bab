// Faults: unrecoverable errors raised by unwinding the stack.
//
// `raise_fault` is the one function that raises them. It first writes the default report, the
// source location of the raising expression and the message, to standard error, so the report
// is there even when a guard later discards the fault.
//
// In module code (built with the module prelude) a fault allocates nothing: it unwinds with the
// module's own per-thread exception object (module_std), which guards catch with `catch (...)`.
// Elsewhere it throws a `Fault`, which carries its message.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#ifdef VEMT_MODULE_CODE
// Unwinds to the nearest `catch (...)`; ends the process when there is none.
extern "C" [[noreturn]] __attribute__((visibility("hidden"))) void __vemt_unwind_fault();
#endif

namespace vemt {

// The runtime's standard text for an error result that the code did not expect.
inline constexpr std::string_view kUnexpectedErrorText = "unexpected error result: ";

// The exception type of a fault. It carries its message; guards discard it.
class Fault {
 public:
  explicit Fault(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Writes "fault at FILE:LINE:COLUMN:" and the message to standard error, then raises.
// The location defaults to the call site.
[[noreturn]] inline void raise_fault(std::string_view message, const char* file = __builtin_FILE(),
                                     unsigned line = __builtin_LINE(),
                                     unsigned column = __builtin_COLUMN()) {
  std::fprintf(stderr, "fault at %s:%u:%u:\n%.*s\n", file, line, column,
               static_cast<int>(message.size()), message.data());
#ifdef VEMT_MODULE_CODE
  __vemt_unwind_fault();
#else
  throw Fault(std::string(message));
#endif
}

}  // namespace vemt
