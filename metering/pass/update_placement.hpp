// Where the metering pass puts the updates of a function's local accumulators.
//
// Only the values at flush points are ever observed (a flush publishes the locals to the
// thread and clears them), so an update may stand anywhere as long as, at every flush point,
// the locals hold the sum of the costs and the XOR of the constants of the blocks entered since
// the previous flush (or the function's entry). Per-block placement updates at the top of each
// block. Spanning-tree placement moves the amounts onto the chords of a spanning tree of the
// control-flow graph between flush points, so that a path carries an update only where it
// leaves the tree; the tree is the heaviest by estimated frequency, so the chords are the
// coldest edges.
#pragma once

#include <cstdint>
#include <vector>

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/IR/BasicBlock.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/Instruction.h"

namespace vemt_metering_pass {

// What an update adds: fuel (wrapping, so an update may take some back) and a signature XOR.
struct Amounts {
  std::uint64_t fuel = 0;
  std::uint64_t signature = 0;

  bool is_zero() const { return fuel == 0 && signature == 0; }
};

// One update of the local accumulators, inserted just before `before`: `amounts` once, or,
// when `times` is set, as many times over as it holds: the fuel multiplied by it, the
// signature XORed in when it is odd.
struct UpdateSite {
  llvm::Instruction* before;
  Amounts amounts;
  llvm::Value* times = nullptr;
};

enum class Placement { kPerBlock, kSpanningTree };

// Each block's own amounts (blocks without an entry add nothing).
using BlockAmounts = llvm::DenseMap<const llvm::BasicBlock*, Amounts>;

// The updates for `function`, whose flush points (in instruction order) are `flush_points`.
// Spanning-tree placement may split critical edges to make room for an update; where it cannot
// (edges out of indirect jumps, funclet pads), the function gets per-block placement. It also
// takes the updates of the blocks that run on every trip out of a loop with no flush point that
// counts to a bound and leaves by one exit: the exit adds them as many times as they ran (a count
// computed before the loop, or worked out at the exit from the last value the loop compared);
// the loop's conditional blocks keep theirs. Either way the locals at every flush point are
// those of per-block placement.
std::vector<UpdateSite> place_updates(llvm::Function& function, const BlockAmounts& amounts,
                                      llvm::ArrayRef<llvm::Instruction*> flush_points,
                                      Placement placement);

}  // namespace vemt_metering_pass
