// How a sandboxed process (the zygote, a call's child) ends: whatever stops it is published as
// a record, the log is made final, and the process waits for the host to read it and end it.
//
// The handlers are installed in the zygote before the module is mapped, and a call's child
// inherits them with the fork. Module code cannot replace them: changing a signal's action is
// a system call neither filter allows.
#pragma once

#include <string_view>

#include "vemt_host/module.hpp"

namespace vemt_host::internal {

// Handlers for SIGSYS (the sandbox's trap) and for the faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP), run on a stack of their own. False when the kernel refused one.
bool install_ending_handlers() noexcept;

// In a call's child: the module whose meters the handlers publish before the ending.
void publish_meters_of(const Module* module) noexcept;
// The meters of that module now, as an ending_meters record; nothing without a module.
void publish_ending_meters() noexcept;

// Publishes `record`, makes the log final and waits to be read.
[[noreturn]] void end_with(std::string_view record) noexcept;

// Makes the log final and waits to be read.
[[noreturn]] void end_published() noexcept;

}  // namespace vemt_host::internal
