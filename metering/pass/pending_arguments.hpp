// Internal functions that take what their callers have pending as two trailing parameters, so
// that a call inside the module hands the amounts over in registers rather than through the
// thread's meters.
#pragma once

#include <vector>

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/InstrTypes.h"

namespace vemt_metering_pass {

using PendingTakers = llvm::SmallPtrSet<const llvm::Function*, 32>;

// Whether the pass hands pending amounts over in arguments (on unless turned off, which the
// reference builds of tests do).
bool pending_arguments_requested();

// Gives every function of `targets` that only direct calls of the unit reach two more
// parameters, the fuel and the signature that its caller has pending, and passes zeros at every
// call until the callers are metered. The rewritten functions replace the old ones in
// `targets`; returns them.
PendingTakers add_pending_parameters(std::vector<llvm::Function*>& targets);

// Whether the body of `function` allows two parameters more: it is not variadic, makes no musttail
// call (which needs the caller's own parameters), and takes no argument in its caller's frame
// (which must stay the last one).
bool body_can_take_pending(const llvm::Function& function);

// The call `old` makes, made of `fresh`, which takes the pending amounts: zeros in the two
// arguments more, until the caller is metered. `old` is erased.
llvm::CallBase& call_with_pending(llvm::CallBase& old, llvm::Function& fresh);

}  // namespace vemt_metering_pass
