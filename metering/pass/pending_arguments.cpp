#include "pending_arguments.hpp"

#include "llvm/ADT/STLExtras.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/InstrTypes.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"

namespace vemt_metering_pass {

using namespace llvm;

namespace {

cl::opt<bool> PendingArguments(
    "vemt-pending-arguments",
    cl::desc("Hand the caller's pending amounts to internal functions in two trailing arguments "
             "(off: through the thread's meters, flushed before every call)"),
    cl::init(true));

// Every use is a plain call or invoke of the function itself, with its own type: nothing else
// can reach it, so every caller can be given the new parameters. A musttail call needs the
// caller's own parameters, so neither end of one takes part.
bool only_called_directly(const Function& function) {
  for (const Use& use : function.uses()) {
    const auto* call = dyn_cast<CallBase>(use.getUser());
    if (call == nullptr || isa<CallBrInst>(call) || !call->isCallee(&use) ||
        call->getFunctionType() != function.getFunctionType()) {
      return false;
    }
    if (const auto* plain = dyn_cast<CallInst>(call); plain && plain->isMustTailCall()) {
      return false;
    }
  }
  return true;
}

bool has_musttail_call(const Function& function) {
  for (const BasicBlock& block : function) {
    if (block.getTerminatingMustTailCall() != nullptr) return true;
  }
  return false;
}

// An argument in memory that the caller allocates for the call must stay the last one.
bool has_argument_in_callers_frame(const Function& function) {
  for (const Argument& argument : function.args()) {
    if (argument.hasInAllocaAttr() || argument.hasPreallocatedAttr()) return true;
  }
  return false;
}

bool can_take_pending(const Function& function) {
  return function.hasLocalLinkage() && only_called_directly(function) &&
         body_can_take_pending(function);
}

}  // namespace

bool body_can_take_pending(const Function& function) {
  return !function.isVarArg() && !has_musttail_call(function) &&
         !has_argument_in_callers_frame(function);
}

CallBase& call_with_pending(CallBase& old, Function& fresh) {
  Type* word = Type::getInt64Ty(old.getContext());
  SmallVector<Value*, 8> arguments(old.args());
  arguments.append({ConstantInt::get(word, 0), ConstantInt::get(word, 0)});
  SmallVector<OperandBundleDef, 1> bundles;
  old.getOperandBundlesAsDefs(bundles);
  CallBase* call = nullptr;
  if (auto* invoke = dyn_cast<InvokeInst>(&old)) {
    call = InvokeInst::Create(&fresh, invoke->getNormalDest(), invoke->getUnwindDest(), arguments,
                              bundles, "", &old);
  } else {
    auto* plain = CallInst::Create(&fresh, arguments, bundles, "", &old);
    plain->setTailCallKind(cast<CallInst>(old).getTailCallKind());
    call = plain;
  }
  call->setCallingConv(old.getCallingConv());
  call->setAttributes(old.getAttributes());
  call->copyMetadata(old);
  call->takeName(&old);
  old.replaceAllUsesWith(call);
  old.eraseFromParent();
  return *call;
}

namespace {

// The function with the two parameters added, in the old one's place in the unit (where code
// lands follows the order of the functions) and under its name.
Function* with_pending_parameters(Function& old) {
  Type* word = Type::getInt64Ty(old.getContext());
  FunctionType* type = old.getFunctionType();
  SmallVector<Type*, 8> parameters(type->param_begin(), type->param_end());
  parameters.append({word, word});
  Function* fresh = Function::Create(FunctionType::get(type->getReturnType(), parameters, false),
                                     old.getLinkage(), old.getAddressSpace());
  old.getParent()->getFunctionList().insert(old.getIterator(), fresh);
  fresh->copyAttributesFrom(&old);
  fresh->setComdat(old.getComdat());
  fresh->copyMetadata(&old, 0);
  fresh->takeName(&old);
  fresh->getBasicBlockList().splice(fresh->begin(), old.getBasicBlockList());
  for (auto [before, after] : zip(old.args(), fresh->args())) {
    before.replaceAllUsesWith(&after);
    after.takeName(&before);
  }
  const unsigned count = fresh->arg_size();
  fresh->getArg(count - 2)->setName("vemt.pending.fuel");
  fresh->getArg(count - 1)->setName("vemt.pending.signature");
  for (Use& use : make_early_inc_range(old.uses())) {
    call_with_pending(*cast<CallBase>(use.getUser()), *fresh);
  }
  old.eraseFromParent();
  return fresh;
}

}  // namespace

bool pending_arguments_requested() {
  return PendingArguments;
}

PendingTakers add_pending_parameters(std::vector<Function*>& targets) {
  PendingTakers takers;
  for (Function*& function : targets) {
    if (!can_take_pending(*function)) continue;
    function = with_pending_parameters(*function);
    takers.insert(function);
  }
  return takers;
}

}  // namespace vemt_metering_pass
