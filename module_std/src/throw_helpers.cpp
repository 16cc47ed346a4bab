// The module's own copies of the C++ standard library's throw helpers.
//
// Standard containers and strings report misuse (out-of-range access, excessive length) by
// calling these helpers. The C++ runtime's versions build their exception objects with its own
// operator new, outside the module's accounting and metering; these raise a fault instead, the
// module's one way of reporting an unrecoverable error, which entry_point's guard turns into
// its error value. The version script keeps them local to the module.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "vemt/fault.hpp"

namespace std {

void __throw_bad_exception() {
  vemt::raise_fault("std::bad_exception");
}
void __throw_bad_alloc() {
  vemt::raise_fault("std::bad_alloc");
}
void __throw_bad_array_new_length() {
  vemt::raise_fault("std::bad_array_new_length");
}
void __throw_bad_cast() {
  vemt::raise_fault("std::bad_cast");
}
void __throw_bad_typeid() {
  vemt::raise_fault("std::bad_typeid");
}
void __throw_bad_function_call() {
  vemt::raise_fault("bad_function_call");
}

void __throw_logic_error(const char* what) {
  vemt::raise_fault(what);
}
void __throw_domain_error(const char* what) {
  vemt::raise_fault(what);
}
void __throw_invalid_argument(const char* what) {
  vemt::raise_fault(what);
}
void __throw_length_error(const char* what) {
  vemt::raise_fault(what);
}
void __throw_out_of_range(const char* what) {
  vemt::raise_fault(what);
}
void __throw_runtime_error(const char* what) {
  vemt::raise_fault(what);
}
void __throw_range_error(const char* what) {
  vemt::raise_fault(what);
}
void __throw_overflow_error(const char* what) {
  vemt::raise_fault(what);
}
void __throw_underflow_error(const char* what) {
  vemt::raise_fault(what);
}
void __throw_ios_failure(const char* what) {
  vemt::raise_fault(what);
}
void __throw_ios_failure(const char* what, int) {
  vemt::raise_fault(what);
}
void __throw_system_error(int code) {
  vemt::raise_fault("system error " + std::to_string(code));
}
void __throw_future_error(int code) {
  vemt::raise_fault("future error " + std::to_string(code));
}

// The library formats these messages with %s and %zu only; the message stays on the stack,
// since the fault copies it.
void __throw_out_of_range_fmt(const char* format, ...) {
  char message[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  vemt::raise_fault(message);
}

}  // namespace std
