// vemt-fault-sites: tells a standard-library fault where the author's code raised it.
//
// The library reports misuse (`.at()` out of range, a string too long) by calling one of its
// throw helpers, which the module's own standard library turns into a fault. The helper only
// knows its own source location; the call that reached it was inlined into the author's code,
// and its debug location still carries the chain of frames it was inlined through. Before each
// call of a throw helper, this pass stores a pointer to a constant record of the nearest frame
// in that chain that is not the standard library's own headers (file, line, column) into the
// thread's `__vemt_fault_site`, which the helper reports in place of its own location.
//
// It runs after the metering pass, so the blocks' costs and constants, and thus fuel and
// signature, are those of the module without it; the stores sit in blocks that end in a call
// that never returns.
#pragma once

#include "llvm/IR/PassManager.h"

namespace vemt_metering_pass {

inline constexpr const char* kFaultSitesPassName = "vemt-fault-sites";

struct FaultSitesPass : llvm::PassInfoMixin<FaultSitesPass> {
  llvm::PreservedAnalyses run(llvm::Module& module, llvm::ModuleAnalysisManager&);
  static bool isRequired() { return true; }
};

}  // namespace vemt_metering_pass
