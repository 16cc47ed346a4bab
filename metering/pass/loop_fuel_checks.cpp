// Budget checks at loop back-edges (see loop_fuel_checks.hpp). For a loop of one block that
// calls nothing, with the thread's pending fuel in %thread and the loop's own in %local:
//
//   loop:
//     %local = phi i64 [ 0, %entry ], [ %next, %loop ], [ 0, %exhausted ]
//     ...                                               ; the body and its update
//     %next = add i64 %local, 2
//     %flushed = load i64, i64* <the thread's flushed fuel>
//     %committed = sub i64 <its room>, <what is left of it>   ; 0 but under deferred commits
//     %thread = add i64 %flushed, %committed
//     %pending = add i64 %thread, %next
//     %budget = load atomic i64, i64* @__vemt_module_fuel_remaining monotonic, align 8
//     %over = icmp sgt i64 %pending, %budget
//     br i1 %over, label %exhausted, label %loop        ; weighted: almost never taken
//   exhausted:
//     ...                                               ; flush %next (and the signature)
//     call void @__commit_tls()                         ; charges, finds the budget overdrawn
//     br label %loop
//
// A budget that stays at zero or above after the pending fuel is not touched: the loop keeps
// its amounts in registers and the budget is charged at the next flush, as it would be without
// the check. The test and the commit agree exactly (pending > budget is what takes the budget
// below zero), so the commit reports, and a call stuck in such a loop ends at the first
// back-edge whose pending fuel exceeds what is left: the same iteration on every run.
#include "loop_fuel_checks.hpp"

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Analysis/CFG.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"

using namespace llvm;

namespace vemt_metering_pass {
namespace {

enum class FuelChecks { kReturns, kLoops };

cl::opt<FuelChecks> FuelChecksChoice(
    "vemt-fuel-checks", cl::desc("Where the metered code tests the fuel budget"),
    cl::init(FuelChecks::kReturns),
    cl::values(clEnumValN(FuelChecks::kReturns, "returns", "at every commit before a return"),
               clEnumValN(FuelChecks::kLoops, "loops",
                          "also at every back-edge of the control-flow graph")));

constexpr const char* kMarker = "__vemt_loop_fuel_check_point";

// Where a check stands in the debug info: its back-edge's, or, for a branch the optimiser made
// without one, line 0 of the function. A call of the commit in a function with debug info
// needs a location, since the commit could be inlined there.
DebugLoc check_location(const Instruction& terminator) {
  if (DebugLoc location = terminator.getDebugLoc()) return location;
  DISubprogram* function = terminator.getFunction()->getSubprogram();
  if (function == nullptr) return {};
  return DILocation::get(terminator.getContext(), 0, 0, function);
}

}  // namespace

bool loop_fuel_checks_requested() {
  return FuelChecksChoice == FuelChecks::kLoops;
}

LoopFuelChecks::LoopFuelChecks(Module& module)
    : marker_(cast<Function>(
          module
              .getOrInsertFunction(kMarker,
                                   FunctionType::get(Type::getVoidTy(module.getContext()), false))
              .getCallee())) {}

LoopFuelChecks::~LoopFuelChecks() {
  if (marker_->use_empty()) marker_->eraseFromParent();
}

void LoopFuelChecks::mark_back_edges(Function& function) {
  SmallVector<std::pair<const BasicBlock*, const BasicBlock*>, 8> back_edges;
  FindFunctionBackedges(function, back_edges);
  SmallPtrSet<const BasicBlock*, 8> marked;
  for (const auto& [from, to] : back_edges) {
    if (!marked.insert(from).second) continue;
    auto* source = const_cast<BasicBlock*>(from);
    // A block with no room for code (a catchswitch) cannot hold the check; the cycle through
    // it goes on through a block that can.
    if (source->getFirstInsertionPt() == source->end()) continue;
    Instruction* terminator = source->getTerminator();
    CallInst::Create(marker_, "", terminator)->setDebugLoc(check_location(*terminator));
  }
}

bool LoopFuelChecks::is_marker(const Instruction& inst) const {
  const auto* call = dyn_cast<CallInst>(&inst);
  return call != nullptr && call->getCalledFunction() == marker_;
}

CallInst* LoopFuelChecks::expand(CallInst& marker, const Accumulators& accumulators,
                                 FunctionCallee commit) {
  IRBuilder<> builder(&marker);
  IntegerType* word = builder.getInt64Ty();
  Value* committed = builder.CreateSub(builder.CreateLoad(word, accumulators.room),
                                       builder.CreateLoad(word, accumulators.room_left));
  Value* thread = builder.CreateAdd(builder.CreateLoad(word, accumulators.thread_fuel), committed);
  Value* pending = builder.CreateAdd(thread, builder.CreateLoad(word, accumulators.local_fuel));
  LoadInst* budget = builder.CreateAlignedLoad(word, accumulators.budget, Align(8));
  budget->setAtomic(AtomicOrdering::Monotonic);
  MDNode* unlikely = MDBuilder(marker.getContext()).createBranchWeights(1, 2000);
  Instruction* exhausted =
      SplitBlockAndInsertIfThen(builder.CreateICmpSGT(pending, budget), &marker, false, unlikely);
  CallInst* commit_call = CallInst::Create(commit, "", exhausted);
  commit_call->setDebugLoc(marker.getDebugLoc());
  marker.eraseFromParent();
  return commit_call;
}

}  // namespace vemt_metering_pass
