// What the metering pass must do around an instruction: flush, publish, or neither, and which
// functions the host may call.
#pragma once

#include "llvm/IR/Function.h"
#include "llvm/IR/Instruction.h"

namespace vemt_metering_pass {

// Calls that can reach a commit (in a callee) or leave the function: the local accumulators
// must be in the thread-local pair before them, or handed to the callee in arguments.
// Intrinsics and inline assembly run no module function.
bool needs_flush_before(const llvm::Instruction& inst);

// Calls that may run code outside the module: a function that is only declared here (libc, the
// allocation-failure handler, the unwinder) or one reached through a pointer (the host's
// solution callback). Under deferred commits the committed amounts are published before them.
// The shared allocator's requests and the C library's memory and string primitives (memcpy,
// memcmp, strlen, ...) are none: nothing can look at the globals while they run.
bool may_leave_module(const llvm::Instruction& inst);

// Whether `inst` reads the budget or the signature (module code may): under deferred commits
// what the returns committed is published first, so that the value read is the one per-return
// commits leave.
bool reads_shared_meter(const llvm::Instruction& inst);

// Whether code outside the module may call `function`: it is visible outside the unit, or its
// address is taken (an operation of an error value, a virtual function).
bool host_may_call(const llvm::Function& function);

}  // namespace vemt_metering_pass
