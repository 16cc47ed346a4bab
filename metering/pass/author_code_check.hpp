// What the build refuses in a module author's own code, before it is linked with the metering
// runtime and the libraries: every way of running code the metering pass cannot meter, or of
// reaching the meters other than through the runtime.
#pragma once

#include <string>

#include "llvm/ADT/SetVector.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"

namespace vemt_metering_pass {

// The name under which opt runs the check: `-passes=vemt-author-check`.
inline constexpr const char* kAuthorCheckName = "vemt-author-check";

// Names that only the metering runtime and the C runtime's start files define: the meters, the
// commit and fuel check, the runtime's own routines (`__vemt_*`, which the pass leaves
// unmetered) and the start files' load-time entries.
bool is_reserved_name(llvm::StringRef name);

// Refuses, naming each function or variable and the reason: inline and file-scope assembly,
// naked functions, indirect functions, entries of the loader's initialiser and finaliser
// tables placed by hand, definitions of reserved names, and uses of the meters other than
// reading them (and, for the memory counters, the accounting's atomic updates).
struct AuthorCodeCheck : llvm::PassInfoMixin<AuthorCodeCheck> {
  llvm::PreservedAnalyses run(llvm::Module& module, llvm::ModuleAnalysisManager&);
  static bool isRequired() { return true; }
};

// Refuses the naked functions of a unit (the pass has no room for its updates in them), naming
// each; whether it refused any.
bool refuse_naked_functions(llvm::Module& module);

// For the variables that a load-time initialiser sets: what the standard-library header they
// come from is and what to use instead, as a sentence to add to the refusal; empty when none
// of them comes from one.
std::string header_advice(const llvm::SetVector<const llvm::GlobalVariable*>& variables);

}  // namespace vemt_metering_pass
