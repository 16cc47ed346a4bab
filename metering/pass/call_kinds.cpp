#include "call_kinds.hpp"

#include "llvm/ADT/StringRef.h"
#include "llvm/IR/GlobalValue.h"
#include "llvm/IR/InstrTypes.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "runtime_names.hpp"

namespace vemt_metering_pass {

using namespace llvm;

namespace {

// The shared allocator's four requests, which the runtime's operator new and delete and its
// accounting make. The allocator reads no meter and runs no module code, and a request that it
// refuses is seen only when the runtime calls the failure handler (a call out of its own) or
// when module code goes on to return, exit or call out: nothing can look at the globals from
// inside a request, so they need not be up to date there.
bool is_allocator_request(const Function& callee) {
  const StringRef name = callee.getName();
  return name == "vemt_alloc" || name == "vemt_alloc_zeroed" || name == "vemt_realloc" ||
         name == "vemt_release";
}

// The C library's memory and string primitives that a module may import, which the compiler
// also calls for copies and comparisons (std::string's compare is a memcmp). Each reads and
// writes only the memory it is handed: it calls nothing back, reads no meter, cannot unwind and
// does not exit, so nothing can look at the globals while it runs. The pending amounts are
// still flushed around the call: carried across it in registers instead, they measured slower
// on string-keyed lookups. The checked forms (__memcpy_chk and the like) end the process when
// they find an overflow, and are calls out.
bool is_memory_primitive(const Function& callee) {
  const StringRef name = callee.getName();
  return name == "memcpy" || name == "memmove" || name == "memset" || name == "memcmp" ||
         name == "bcmp" || name == "memchr" || name == "strlen" || name == "strcmp";
}

}  // namespace

bool needs_flush_before(const Instruction& inst) {
  if (const auto* ret = dyn_cast<ReturnInst>(&inst)) {
    return ret->getParent()->getTerminatingMustTailCall() == nullptr;  // that call flushes
  }
  if (isa<ResumeInst>(inst)) return true;
  const auto* call = dyn_cast<CallBase>(&inst);
  if (call == nullptr || call->isInlineAsm() || isa<IntrinsicInst>(call)) return false;
  const Function* callee = call->getCalledFunction();
  return callee == nullptr || callee->getName() != kCommit;
}

bool may_leave_module(const Instruction& inst) {
  const auto* call = dyn_cast<CallBase>(&inst);
  if (call == nullptr || call->isInlineAsm() || isa<IntrinsicInst>(call)) return false;
  const Function* callee = call->getCalledFunction();
  if (callee == nullptr) return true;
  return callee->isDeclaration() && !is_allocator_request(*callee) && !is_memory_primitive(*callee);
}

bool reads_shared_meter(const Instruction& inst) {
  const Value* pointer = nullptr;
  if (const auto* load = dyn_cast<LoadInst>(&inst)) pointer = load->getPointerOperand();
  if (const auto* rmw = dyn_cast<AtomicRMWInst>(&inst)) pointer = rmw->getPointerOperand();
  if (const auto* exchange = dyn_cast<AtomicCmpXchgInst>(&inst)) {
    pointer = exchange->getPointerOperand();
  }
  if (pointer == nullptr) return false;
  const auto* global = dyn_cast<GlobalValue>(pointer->stripPointerCasts());
  if (global == nullptr) return false;
  const StringRef name = global->getName();
  return name == "__fuel_remaining" || name == "__runtime_signature" || name == kBudget ||
         name == kTotalSignature;
}

bool host_may_call(const Function& function) {
  return !function.hasLocalLinkage() || function.hasAddressTaken();
}

}  // namespace vemt_metering_pass
