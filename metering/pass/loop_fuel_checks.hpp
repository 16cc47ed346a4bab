// Budget checks at loop back-edges, the opt-in `-vemt-fuel-checks=loops` of the metering pass.
//
// By default the budget is tested only where a function returns, so a loop that calls nothing
// and never returns runs past any budget. With loop checks, every edge that closes a cycle of
// the control-flow graph (a back-edge of a depth-first walk, so irreducible cycles are cut too)
// also tests whether the thread's pending fuel would take the budget below zero; only then does
// it flush and commit, and that commit reports the exhaustion as a return's would. The test
// charges nothing and changes no block's cost or constant: a call that completes spends the same
// fuel and leaves the same signature as with return-only checks.
#pragma once

#include <vector>

#include "llvm/IR/Constants.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"

namespace vemt_metering_pass {

// Whether the pass also checks the budget at loop back-edges (-vemt-fuel-checks=loops).
bool loop_fuel_checks_requested();

// Marks and then expands the checks of one translation unit.
//
// A check point starts as a call of a marker function at the end of each block that closes a
// cycle, so that update placement treats it as a flush point: the function's local accumulators
// are complete there. Expanding it replaces the marker by the test and a cold commit.
class LoopFuelChecks {
 public:
  explicit LoopFuelChecks(llvm::Module& module);
  LoopFuelChecks(const LoopFuelChecks&) = delete;
  LoopFuelChecks& operator=(const LoopFuelChecks&) = delete;
  // Drops the marker's declaration once every marker is expanded.
  ~LoopFuelChecks();

  // Adds a marker before the terminator of each block that has a back-edge out of it.
  void mark_back_edges(llvm::Function& function);
  bool is_marker(const llvm::Instruction& inst) const;

  // What the test reads: the function's local fuel (an alloca, promoted later), the thread's
  // flushed fuel, what is left of its room and the room (their difference is the fuel its
  // returns committed), and the budget.
  struct Accumulators {
    llvm::AllocaInst* local_fuel;
    llvm::Constant* thread_fuel;
    llvm::Constant* room_left;
    llvm::Constant* room;
    llvm::Constant* budget;
  };
  // Replaces `marker` by the test. Returns the commit call of the cold path; the caller flushes
  // the locals in front of it.
  llvm::CallInst* expand(llvm::CallInst& marker, const Accumulators& accumulators,
                         llvm::FunctionCallee commit);

 private:
  llvm::Function* marker_;
};

}  // namespace vemt_metering_pass
