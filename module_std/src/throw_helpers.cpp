// The module's own copies of the C++ standard library's throw helpers.
//
// Standard containers and strings report misuse (out-of-range access, excessive length) by
// calling these helpers. The C++ runtime's versions build their exception objects with its own
// operator new, outside the module's accounting and metering; these raise a fault instead, the
// module's one way of reporting an unrecoverable error, which entry_point's guard turns into
// its error value, at the author's call when the build recorded it (fault_site.hpp). The
// version script keeps them local to the module.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "fault_site.hpp"

namespace std {

void __throw_bad_exception() {
  vemt_module_std::raise_library_fault("std::bad_exception");
}
void __throw_bad_alloc() {
  vemt_module_std::raise_library_fault("std::bad_alloc");
}
void __throw_bad_array_new_length() {
  vemt_module_std::raise_library_fault("std::bad_array_new_length");
}
void __throw_bad_cast() {
  vemt_module_std::raise_library_fault("std::bad_cast");
}
void __throw_bad_typeid() {
  vemt_module_std::raise_library_fault("std::bad_typeid");
}
void __throw_bad_function_call() {
  vemt_module_std::raise_library_fault("bad_function_call");
}

void __throw_logic_error(const char* what) {
  vemt_module_std::raise_library_fault(what);
}
void __throw_domain_error(const char* what) {
  vemt_module_std::raise_library_fault(what);
}
void __throw_invalid_argument(const char* what) {
  vemt_module_std::raise_library_fault(what);
}
void __throw_length_error(const char* what) {
  vemt_module_std::raise_library_fault(what);
}
void __throw_out_of_range(const char* what) {
  vemt_module_std::raise_library_fault(what);
}
void __throw_runtime_error(const char* what) {
  vemt_module_std::raise_library_fault(what);
}
void __throw_range_error(const char* what) {
  vemt_module_std::raise_library_fault(what);
}
void __throw_overflow_error(const char* what) {
  vemt_module_std::raise_library_fault(what);
}
void __throw_underflow_error(const char* what) {
  vemt_module_std::raise_library_fault(what);
}
void __throw_ios_failure(const char* what) {
  vemt_module_std::raise_library_fault(what);
}
void __throw_ios_failure(const char* what, int) {
  vemt_module_std::raise_library_fault(what);
}
void __throw_system_error(int code) {
  vemt_module_std::raise_library_fault("system error " + std::to_string(code));
}
void __throw_future_error(int code) {
  vemt_module_std::raise_library_fault("future error " + std::to_string(code));
}

// The library formats these messages with %s and %zu only; the message stays on the stack,
// since the fault copies it.
void __throw_out_of_range_fmt(const char* format, ...) {
  char message[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  vemt_module_std::raise_library_fault(message);
}

}  // namespace std
