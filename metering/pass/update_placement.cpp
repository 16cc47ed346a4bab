// Spanning-tree placement of the accumulator updates.
//
// The function becomes a graph whose nodes are program points and whose edges carry amounts:
//  - one node F stands for "just after a flush" (the locals are zero there), and the entry;
//  - each block B has a top node (before its amounts) and a bottom node (at its end);
//  - F -> top(entry), amounts zero: the function starts with zero locals;
//  - a block without a flush point: top(B) -> bottom(B) with B's amounts;
//  - a block with flush points: top(B) -> F with B's amounts (its first flush publishes them),
//    and F -> bottom(B) with zero when its terminator is not itself a flush point;
//  - each control-flow edge B -> S: bottom(B) -> top(S), or F -> top(S) when B's terminator is
//    the flush (an invoke), amounts zero.
// A path from one flush to the next is a path from F to F, and what the locals must hold at
// that flush is the sum of its amounts. Give every node a potential P (P(F) = 0) and replace
// each edge's amounts a(u -> v) by a(u -> v) + P(u) - P(v) (for the signature: XOR both
// potentials in): the sum along any path changes by P(start) - P(end), which is zero from F to
// F, so every flush still sees the same locals. Choosing P along a spanning tree makes every
// tree edge zero, so only chords carry updates. The tree is a maximum spanning tree by
// estimated execution frequency, so the chords are the least frequent edges; an edge that would
// need a block of its own (a critical edge) counts twice, so that a chord lands in a block where
// one can.
#include "update_placement.hpp"

#include <algorithm>
#include <numeric>
#include <optional>

#include "llvm/ADT/MapVector.h"
#include "llvm/ADT/PostOrderIterator.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/Triple.h"
#include "llvm/Analysis/AssumptionCache.h"
#include "llvm/Analysis/BlockFrequencyInfo.h"
#include "llvm/Analysis/BranchProbabilityInfo.h"
#include "llvm/Analysis/CFG.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/Analysis/TargetLibraryInfo.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Operator.h"
#include "llvm/IR/ValueHandle.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/ScalarEvolutionExpander.h"

namespace vemt_metering_pass {

using namespace llvm;

namespace {

// Potentials combine as the accumulators do: fuel adds (wrapping), the signature XORs.
Amounts plus(Amounts a, Amounts b) {
  return {a.fuel + b.fuel, a.signature ^ b.signature};
}
Amounts minus(Amounts a, Amounts b) {
  return {a.fuel - b.fuel, a.signature ^ b.signature};
}
bool operator==(Amounts a, Amounts b) {
  return a.fuel == b.fuel && a.signature == b.signature;
}

// Where a graph edge's update would go.
struct Location {
  enum Kind { kBlockTop, kBefore, kControlEdge } kind;
  BasicBlock* block;         // kBlockTop: the block; kControlEdge: the source
  Instruction* instruction;  // kBefore
  BasicBlock* successor;     // kControlEdge
};

struct Edge {
  unsigned from;
  unsigned to;
  Amounts amounts;
  double weight;
  Location location;
  bool in_tree = false;
};

constexpr unsigned kFlushNode = 0;

// Functions whose edges cannot all take an update: indirect jumps and funclet-based exception
// handling.
bool has_unsplittable_edges(const Function& function) {
  for (const BasicBlock& block : function) {
    const Instruction* terminator = block.getTerminator();
    if (isa<IndirectBrInst>(terminator) || isa<CallBrInst>(terminator)) return true;
    if (block.isEHPad() && !block.isLandingPad()) return true;
  }
  return false;
}

std::vector<UpdateSite> per_block_updates(Function& function, const BlockAmounts& amounts) {
  std::vector<UpdateSite> sites;
  for (BasicBlock& block : function) {
    const auto found = amounts.find(&block);
    if (found == amounts.end() || found->second.is_zero()) continue;
    sites.push_back({&*block.getFirstInsertionPt(), found->second});
  }
  return sites;
}

// Whether some cycle of `function` is entered other than through one header.
bool has_irreducible_cycles(Function& function, const LoopInfo& loops) {
  ReversePostOrderTraversal<Function*> order(&function);
  return containsIrreducibleCFG<BasicBlock*>(order, loops);
}

// The trip counts of exit updates that will not be made, with whatever computed only them. Two
// updates may share a count, or a count and what it is computed from, so each is held by a
// handle that deleting the other clears.
void drop_counts(const std::vector<UpdateSite>& sites) {
  std::vector<WeakVH> counts(sites.size());
  std::transform(sites.begin(), sites.end(), counts.begin(),
                 [](const UpdateSite& site) { return WeakVH(site.times); });
  for (WeakVH& count : counts) {
    if (count != nullptr) RecursivelyDeleteTriviallyDeadInstructions(count);
  }
}

// The union-find behind the maximum spanning tree.
class Components {
 public:
  explicit Components(unsigned size) : parent_(size) {
    std::iota(parent_.begin(), parent_.end(), 0u);
  }
  unsigned find(unsigned node) {
    while (parent_[node] != node) node = parent_[node] = parent_[parent_[node]];
    return node;
  }
  bool join(unsigned a, unsigned b) {
    a = find(a);
    b = find(b);
    if (a == b) return false;
    parent_[a] = b;
    return true;
  }

 private:
  std::vector<unsigned> parent_;
};

class PlacementGraph {
 public:
  PlacementGraph(Function& function, const BlockAmounts& amounts,
                 ArrayRef<Instruction*> flush_points);

  // Marks the heaviest spanning tree (ties go to the earlier edge, for the same result in
  // every build), then sets each node's potential along it.
  void choose_tree();
  // The chords' updates; false when one would need an edge split that cannot be made.
  bool place(std::vector<UpdateSite>& sites);

 private:
  unsigned top(const BasicBlock* block) const { return 1 + 2 * index_.lookup(block); }
  unsigned bottom(const BasicBlock* block) const { return 2 + 2 * index_.lookup(block); }
  Amounts adjusted(const Edge& edge) const {
    return minus(plus(edge.amounts, potential_[edge.from]), potential_[edge.to]);
  }
  void add_block_edges(BasicBlock& block, const BlockAmounts& amounts,
                       const DenseMap<const BasicBlock*, Instruction*>& first_flush,
                       const SmallPtrSetImpl<const Instruction*>& flushes);
  bool place_on_control_edges(BasicBlock& successor, ArrayRef<const Edge*> incoming,
                              MapVector<Instruction*, Amounts>& updates);

  DominatorTree dominators_;
  LoopInfo loops_;
  BranchProbabilityInfo probabilities_;
  BlockFrequencyInfo frequencies_;
  DenseMap<const BasicBlock*, unsigned> index_;
  std::vector<Edge> edges_;
  std::vector<Amounts> potential_;
};

PlacementGraph::PlacementGraph(Function& function, const BlockAmounts& amounts,
                               ArrayRef<Instruction*> flush_points)
    : dominators_(function),
      loops_(dominators_),
      probabilities_(function, loops_),
      frequencies_(function, probabilities_, loops_) {
  for (BasicBlock& block : function) index_[&block] = index_.size();
  potential_.resize(1 + 2 * index_.size());

  DenseMap<const BasicBlock*, Instruction*> first_flush;
  SmallPtrSet<const Instruction*, 16> flushes;
  for (Instruction* point : flush_points) {
    first_flush.try_emplace(point->getParent(), point);
    flushes.insert(point);
  }
  BasicBlock& entry = function.getEntryBlock();
  edges_.push_back({kFlushNode,
                    top(&entry),
                    {},
                    static_cast<double>(frequencies_.getEntryFreq()),
                    {Location::kBlockTop, &entry, nullptr, nullptr}});
  for (BasicBlock& block : function) add_block_edges(block, amounts, first_flush, flushes);
}

void PlacementGraph::add_block_edges(BasicBlock& block, const BlockAmounts& amounts,
                                     const DenseMap<const BasicBlock*, Instruction*>& first_flush,
                                     const SmallPtrSetImpl<const Instruction*>& flushes) {
  const double frequency = static_cast<double>(frequencies_.getBlockFreq(&block).getFrequency());
  const Amounts own = amounts.lookup(&block);
  Instruction* terminator = block.getTerminator();
  const bool ends_in_flush = flushes.contains(terminator);
  if (Instruction* flush = first_flush.lookup(&block)) {
    edges_.push_back(
        {top(&block), kFlushNode, own, frequency, {Location::kBefore, &block, flush, nullptr}});
    if (!ends_in_flush) {
      edges_.push_back({kFlushNode,
                        bottom(&block),
                        {},
                        frequency,
                        {Location::kBefore, &block, terminator, nullptr}});
    }
  } else {
    edges_.push_back({top(&block),
                      bottom(&block),
                      own,
                      frequency,
                      {Location::kBlockTop, &block, nullptr, nullptr}});
  }

  const unsigned source = ends_in_flush ? kFlushNode : bottom(&block);
  const bool many_successors = block.getSingleSuccessor() == nullptr;
  SmallPtrSet<const BasicBlock*, 4> seen;
  for (BasicBlock* successor : successors(&block)) {
    if (!seen.insert(successor).second) continue;  // parallel edges share one update
    const bool critical =
        many_successors && successor->getUniquePredecessor() == nullptr && !successor->isEHPad();
    const double probability = probabilities_.getEdgeProbability(&block, successor).getNumerator() /
                               static_cast<double>(BranchProbability::getDenominator());
    edges_.push_back({source,
                      top(successor),
                      {},
                      frequency * probability * (critical ? 2 : 1),
                      {Location::kControlEdge, &block, nullptr, successor}});
  }
}

void PlacementGraph::choose_tree() {
  std::vector<unsigned> order(edges_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](unsigned a, unsigned b) { return edges_[a].weight > edges_[b].weight; });
  Components components(static_cast<unsigned>(potential_.size()));
  std::vector<std::vector<unsigned>> tree_edges(potential_.size());
  for (unsigned e : order) {
    Edge& edge = edges_[e];
    if (!components.join(edge.from, edge.to)) continue;
    edge.in_tree = true;
    tree_edges[edge.from].push_back(e);
    tree_edges[edge.to].push_back(e);
  }

  // Potentials from the flush node outwards (and from an arbitrary node in any part that
  // cannot be reached from it), so that every tree edge's adjusted amounts are zero.
  std::vector<bool> visited(potential_.size(), false);
  for (unsigned root = 0; root < potential_.size(); ++root) {
    if (visited[root]) continue;
    visited[root] = true;
    std::vector<unsigned> pending{root};
    while (!pending.empty()) {
      const unsigned node = pending.back();
      pending.pop_back();
      for (unsigned e : tree_edges[node]) {
        const Edge& edge = edges_[e];
        const unsigned other = edge.from == node ? edge.to : edge.from;
        if (visited[other]) continue;
        visited[other] = true;
        potential_[other] = edge.from == node ? plus(potential_[node], edge.amounts)
                                              : minus(potential_[node], edge.amounts);
        pending.push_back(other);
      }
    }
  }
}

bool PlacementGraph::place(std::vector<UpdateSite>& sites) {
  MapVector<Instruction*, Amounts> updates;
  const auto add = [&](Instruction* before, Amounts amounts) {
    if (!amounts.is_zero()) updates[before] = plus(updates.lookup(before), amounts);
  };
  MapVector<BasicBlock*, std::vector<const Edge*>> into;
  for (const Edge& edge : edges_) {
    switch (edge.location.kind) {
      case Location::kBlockTop:
        add(&*edge.location.block->getFirstInsertionPt(), adjusted(edge));
        break;
      case Location::kBefore:
        add(edge.location.instruction, adjusted(edge));
        break;
      case Location::kControlEdge:
        into[edge.location.successor].push_back(&edge);
        break;
    }
  }
  for (auto& [successor, incoming] : into) {
    if (!place_on_control_edges(*successor, incoming, updates)) return false;
  }
  for (auto& [before, amounts] : updates) sites.push_back({before, amounts});
  return true;
}

// The updates of the control-flow edges into `successor`: one at its top when every edge into
// it adds the same, else each at the end of its source when that has no other successor, else
// in a block of its own on the edge.
bool PlacementGraph::place_on_control_edges(BasicBlock& successor, ArrayRef<const Edge*> incoming,
                                            MapVector<Instruction*, Amounts>& updates) {
  const Amounts first = adjusted(*incoming.front());
  const bool all_equal = std::all_of(incoming.begin(), incoming.end(),
                                     [&](const Edge* edge) { return adjusted(*edge) == first; });
  const auto add = [&](Instruction* before, Amounts amounts) {
    updates[before] = plus(updates.lookup(before), amounts);
  };
  if (all_equal) {
    if (!first.is_zero()) add(&*successor.getFirstInsertionPt(), first);
    return true;
  }
  for (const Edge* edge : incoming) {
    const Amounts amounts = adjusted(*edge);
    if (amounts.is_zero()) continue;
    BasicBlock* source = edge->location.block;
    Instruction* terminator = source->getTerminator();
    if (source->getSingleSuccessor() == &successor && !isa<CallBase>(terminator)) {
      add(terminator, amounts);
      continue;
    }
    unsigned index = 0;
    while (terminator->getSuccessor(index) != &successor) ++index;
    BasicBlock* split = SplitCriticalEdge(terminator, index,
                                          CriticalEdgeSplittingOptions().setMergeIdenticalEdges());
    if (split == nullptr) return false;
    add(split->getTerminator(), amounts);
  }
  return true;
}

// Counted loops with no flush point, left by one exit: every entry runs the loop some number of
// times T and then leaves by that exit, so the blocks that run on every trip (at the loop's own
// depth, on every path from the header to the latch) need no update inside. Their amounts come
// out of the loop before placement, and the exit adds them back T times over (T - 1 times for
// those after the exiting block, which the last trip does not reach); only the conditional
// blocks and the inner loops keep updates inside. Nothing inside can observe the locals (no
// flush point) and the one exit is the only way out, so every flush sees what per-block updates
// give. A loop that calls something, returns or leaves early from several places keeps its
// updates on every trip, and so do all loops of a module that checks the budget at back-edges
// (each back-edge is a flush point there).
//
// The count is computed in the preheader where scalar evolution knows it, else worked out at the
// exit from the value the exit compares (see Bound). A loop that leaves on what it reads (a
// search) keeps its updates: it often stops after a few trips, as a sort's partition scans and
// insertion runs do, and there the update costs less than the exit's arithmetic (measured: a
// sort-based greedy 8-10% faster with its searches updating per trip).
class LoopCounts {
 public:
  explicit LoopCounts(Function& function)
      : library_impl_(Triple(function.getParent()->getTargetTriple())),
        library_(library_impl_, &function),
        assumptions_(function),
        dominators_(function),
        loops_(dominators_),
        evolution_(function, library_, assumptions_, dominators_, loops_),
        irreducible_(has_irreducible_cycles(function, loops_)) {}

  // Takes the every-trip amounts of each such loop out of `amounts` and returns the exit
  // updates that add them back.
  std::vector<UpdateSite> settle_at_exits(BlockAmounts& amounts,
                                          const SmallPtrSetImpl<const BasicBlock*>& flushing);

 private:
  // The amounts of the blocks that run on every trip: those the exiting block comes after (or
  // is), which run T times, and those after it, which run T - 1 times.
  struct EveryTrip {
    Amounts through_exit;
    Amounts after_exit;
    SmallVector<const BasicBlock*, 8> blocks;
  };

  // What the exit of a loop that counts to a bound compares: apart from values fixed in the
  // loop, `compared`, which takes the values a, a + S, a + 2S, ... (modulo 2^w, its width) on
  // the loop's trips, S a constant; and the same of any other compared value with a shorter
  // period. With S = 2^b * m, m odd, those values repeat after exactly 2^(w-b) trips, and so
  // does everything the exit decides on: a loop that leaves does so within its first 2^(w-b)
  // trips. After T trips `compared` holds a + (T-1)S, so T - 1, being below 2^(w-b), is
  // ((last - a) >> b) * m^-1 modulo 2^(w-b), exactly, whether or not the values wrapped.
  struct Bound {
    Value* compared;
    const SCEVAddRecExpr* recurrence;
  };

  bool settles_at_exit(Loop& loop, const SmallPtrSetImpl<const BasicBlock*>& flushing) const;
  EveryTrip every_trip(Loop& loop, const BlockAmounts& amounts) const;
  std::optional<Bound> bound(Loop& loop);
  BasicBlock* preheader(Loop& loop);
  Value* computed_trips(Loop& loop, BasicBlock& preheader);
  Value* trips_to_bound(const Bound& bound, BasicBlock& preheader, Instruction& at_exit);

  TargetLibraryInfoImpl library_impl_;
  TargetLibraryInfo library_;
  AssumptionCache assumptions_;
  DominatorTree dominators_;
  LoopInfo loops_;
  ScalarEvolution evolution_;
  bool irreducible_;
};

// The loop's bound, if its exit compares only values fixed in the loop and values that step by
// a constant on each trip (of at most 64 bits); of two such values, the one with the longer
// period. The exiting block runs on every trip, so the exit decides on every trip.
std::optional<LoopCounts::Bound> LoopCounts::bound(Loop& loop) {
  const auto* branch = dyn_cast<BranchInst>(loop.getExitingBlock()->getTerminator());
  const auto* compare = branch != nullptr && branch->isConditional()
                            ? dyn_cast<ICmpInst>(branch->getCondition())
                            : nullptr;
  if (compare == nullptr) return std::nullopt;
  std::optional<Bound> longest;
  unsigned longest_period = 0;  // log2 of the period in trips
  for (Value* operand : compare->operands()) {
    const SCEV* value = evolution_.getSCEV(operand);
    if (evolution_.isLoopInvariant(value, &loop)) continue;
    const auto* recurrence = dyn_cast<SCEVAddRecExpr>(value);
    if (recurrence == nullptr || recurrence->getLoop() != &loop || !recurrence->isAffine()) {
      return std::nullopt;
    }
    const auto* step = dyn_cast<SCEVConstant>(recurrence->getStepRecurrence(evolution_));
    const std::uint64_t width = evolution_.getTypeSizeInBits(operand->getType());
    if (step == nullptr || width > 64) return std::nullopt;
    const unsigned period = width - step->getAPInt().countTrailingZeros();
    if (!longest || period > longest_period) {
      longest = Bound{operand, recurrence};
      longest_period = period;
    }
  }
  return longest;
}

// The loop's preheader, made on the edge from its one outside predecessor where there is none.
BasicBlock* LoopCounts::preheader(Loop& loop) {
  if (BasicBlock* existing = loop.getLoopPreheader()) return existing;
  BasicBlock* entering = loop.getLoopPredecessor();
  if (entering == nullptr) return nullptr;
  SplitEdge(entering, loop.getHeader(), &dominators_, &loops_);
  return loop.getLoopPreheader();  // none if the loop is entered by two edges
}

// The trip count computed on the way in, when scalar evolution knows it.
Value* LoopCounts::computed_trips(Loop& loop, BasicBlock& preheader) {
  const SCEV* taken = evolution_.getBackedgeTakenCount(&loop);
  Type* word = Type::getInt64Ty(preheader.getContext());
  const SCEV* trips = evolution_.getAddExpr(evolution_.getTruncateOrZeroExtend(taken, word),
                                            evolution_.getOne(word));
  SCEVExpander expander(evolution_, preheader.getModule()->getDataLayout(), "vemt.trips");
  return expander.expandCodeFor(trips, word, preheader.getTerminator());
}

// The odd `m`'s inverse modulo 2^(its width), by Newton's iteration: m is its own inverse
// modulo 8, and each step doubles the bits that are right.
APInt inverse_of_odd(const APInt& m) {
  APInt inverse = m;
  for (unsigned right = 3; right < m.getBitWidth(); right *= 2) {
    inverse *= APInt(m.getBitWidth(), 2) - m * inverse;
  }
  return inverse;
}

// The trip count worked out at the exit from the bound's last value (see Bound). The stride's
// sign is taken out first (last - a = (T-1)S is a - last = (T-1)|S|), so that the common
// strides, powers of two, need no multiplication.
Value* LoopCounts::trips_to_bound(const Bound& bound, BasicBlock& preheader, Instruction& at_exit) {
  Type* type = bound.compared->getType();
  const DataLayout& layout = preheader.getModule()->getDataLayout();
  SCEVExpander expander(evolution_, layout, "vemt.start");
  Value* start =
      expander.expandCodeFor(bound.recurrence->getStart(), type, preheader.getTerminator());
  const APInt step =
      cast<SCEVConstant>(bound.recurrence->getStepRecurrence(evolution_))->getAPInt();
  const bool down = step.isNegative();
  const APInt stride = down ? -step : step;
  const unsigned shift = stride.countTrailingZeros();
  const unsigned width = stride.getBitWidth();

  IRBuilder<> builder(&at_exit);
  Type* integer = type->isPointerTy() ? layout.getIntPtrType(type) : type;
  const auto as_integer = [&](Value* value) {
    return type->isPointerTy() ? builder.CreatePtrToInt(value, integer) : value;
  };
  Value* first = as_integer(start);
  // Frozen, the last value is opaque to scalar evolution: code generation's strength reduction
  // would otherwise see the arithmetic below as values that step on every trip, and put an
  // addition per trip back into the loop for each.
  Value* last = as_integer(builder.CreateFreeze(bound.compared));
  Value* distance = down ? builder.CreateSub(first, last) : builder.CreateSub(last, first);
  Value* taken = shift == 0 ? distance : builder.CreateLShr(distance, shift);
  const APInt odd = stride.lshr(shift);
  if (!odd.isOne()) {
    taken = builder.CreateMul(taken, ConstantInt::get(integer, inverse_of_odd(odd)));
    if (shift != 0) {
      taken = builder.CreateAnd(
          taken, ConstantInt::get(integer, APInt::getLowBitsSet(width, width - shift)));
    }
  }
  Type* word = Type::getInt64Ty(preheader.getContext());
  return builder.CreateAdd(builder.CreateZExt(taken, word), ConstantInt::get(word, 1),
                           "vemt.trips");
}

// Loops with one exit edge out of one exiting block that runs on every trip, nothing inside that
// flushes, and, for loops of several blocks, no cycle inside that bypasses the header (in a
// function with irreducible cycles, a block that runs on every trip may run more than once).
bool LoopCounts::settles_at_exit(Loop& loop,
                                 const SmallPtrSetImpl<const BasicBlock*>& flushing) const {
  const BasicBlock* exiting = loop.getExitingBlock();
  const BasicBlock* latch = loop.getLoopLatch();
  const BasicBlock* exit = loop.getUniqueExitBlock();
  if (exiting == nullptr || latch == nullptr || exit == nullptr || exit->isEHPad()) return false;
  if (loops_.getLoopFor(exiting) != &loop || !dominators_.dominates(exiting, latch)) return false;
  if (loop.getNumBlocks() > 1 && irreducible_) return false;
  return std::none_of(loop.block_begin(), loop.block_end(),
                      [&](const BasicBlock* block) { return flushing.contains(block); });
}

LoopCounts::EveryTrip LoopCounts::every_trip(Loop& loop, const BlockAmounts& amounts) const {
  EveryTrip every;
  const BasicBlock* exiting = loop.getExitingBlock();
  const BasicBlock* latch = loop.getLoopLatch();
  for (const BasicBlock* block : loop.blocks()) {
    if (loops_.getLoopFor(block) != &loop || !dominators_.dominates(block, latch)) continue;
    const Amounts own = amounts.lookup(block);
    if (own.is_zero()) continue;
    // Both dominate the latch, so one dominates the other.
    Amounts& part = dominators_.dominates(block, exiting) ? every.through_exit : every.after_exit;
    part = plus(part, own);
    every.blocks.push_back(block);
  }
  return every;
}

std::vector<UpdateSite> LoopCounts::settle_at_exits(
    BlockAmounts& amounts, const SmallPtrSetImpl<const BasicBlock*>& flushing) {
  std::vector<UpdateSite> sites;
  for (Loop* loop : loops_.getLoopsInPreorder()) {
    if (!settles_at_exit(*loop, flushing)) continue;
    const EveryTrip every = every_trip(*loop, amounts);
    if (every.blocks.empty()) continue;
    const bool computable = !isa<SCEVCouldNotCompute>(evolution_.getBackedgeTakenCount(loop));
    const std::optional<Bound> to_bound = computable ? std::nullopt : bound(*loop);
    if (!computable && !to_bound) continue;
    BasicBlock* entry = preheader(*loop);
    if (entry == nullptr) continue;
    BasicBlock* exiting = loop->getExitingBlock();
    BasicBlock* exit = loop->getUniqueExitBlock();
    // The exit's update must run after this loop only. The exit has other predecessors and the
    // exiting block other successors, so the split makes a new block and leaves both in place.
    if (exit->getUniquePredecessor() != exiting) {
      exit = SplitEdge(exiting, exit, &dominators_, &loops_);
    }
    // The updates go in front of what the exit held before a count is computed there.
    Instruction* at_exit = &*exit->getFirstInsertionPt();
    Value* trips =
        computable ? computed_trips(*loop, *entry) : trips_to_bound(*to_bound, *entry, *at_exit);
    if (!every.through_exit.is_zero()) sites.push_back({at_exit, every.through_exit, trips});
    if (!every.after_exit.is_zero()) {
      Value* full_trips = IRBuilder<>(at_exit).CreateSub(
          trips, ConstantInt::get(trips->getType(), 1), "vemt.full_trips");
      sites.push_back({at_exit, every.after_exit, full_trips});
    }
    for (const BasicBlock* block : every.blocks) amounts.erase(block);
  }
  return sites;
}

}  // namespace

std::vector<UpdateSite> place_updates(Function& function, const BlockAmounts& amounts,
                                      ArrayRef<Instruction*> flush_points, Placement placement) {
  if (placement == Placement::kPerBlock || has_unsplittable_edges(function)) {
    return per_block_updates(function, amounts);
  }
  SmallPtrSet<const BasicBlock*, 16> flushing;
  for (const Instruction* point : flush_points) flushing.insert(point->getParent());
  BlockAmounts within_loops = amounts;
  std::vector<UpdateSite> at_exits = LoopCounts(function).settle_at_exits(within_loops, flushing);
  PlacementGraph graph(function, within_loops, flush_points);
  graph.choose_tree();
  std::vector<UpdateSite> sites;
  if (!graph.place(sites)) {
    drop_counts(at_exits);
    return per_block_updates(function, amounts);
  }
  sites.insert(sites.end(), at_exits.begin(), at_exits.end());
  return sites;
}

}  // namespace vemt_metering_pass
