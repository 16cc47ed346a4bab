// Calls through a pointer that can hold only a few functions of the unit, made direct.
//
// A call through a pointer cannot hand its pending amounts over in arguments: the target may be
// the host's, or a function the host calls too. Where the unit shows which of its functions
// the pointer can hold (the slot of a virtual call, filled by the unit's vtables, or a pointer
// type that only a few functions whose address is taken have), the call first compares the
// pointer with each of them and, on a match, calls an internal twin of that function directly:
// a copy of its body that only those calls reach, so that it takes the caller's amounts in
// arguments. Any other target is called through the pointer as before. The twin is metered
// under its original's name, so its blocks have the same costs and constants: fuel and
// signature do not depend on which of the two ran.
#pragma once

#include <string>
#include <vector>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/InstrTypes.h"
#include "llvm/IR/Module.h"

namespace vemt_metering_pass {

class DirectTwins {
 public:
  // Finds the calls through a pointer in `targets` that may be made direct, and adds a twin of
  // each function they may reach to the module and to `targets`.
  static DirectTwins add(llvm::Module& module, std::vector<llvm::Function*>& targets);

  // The functions `call` may compare its pointer with, each with its twin (looked up again, since
  // the twins may have been rewritten since they were made). Empty when the call stays as it is.
  llvm::SmallVector<std::pair<llvm::Function*, llvm::Function*>, 4> direct_targets(
      const llvm::CallBase& call) const;

  bool is_twin(const llvm::Function& function) const;

  // The name whose hash gives the blocks of `function` their constants: a twin's original's.
  llvm::StringRef metering_name(const llvm::Function& function) const;

 private:
  llvm::Module* module_ = nullptr;
  // The functions each call compares its pointer with.
  llvm::DenseMap<const llvm::CallBase*, llvm::SmallVector<llvm::Function*, 4>> originals_of_;
  // The name of each original's twin, and the original's name of each twin.
  llvm::DenseMap<const llvm::Function*, std::string> twin_of_;
  llvm::StringMap<std::string> original_of_;
};

}  // namespace vemt_metering_pass
