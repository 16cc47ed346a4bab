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

#include "llvm/ADT/MapVector.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/Triple.h"
#include "llvm/Analysis/AssumptionCache.h"
#include "llvm/Analysis/BlockFrequencyInfo.h"
#include "llvm/Analysis/BranchProbabilityInfo.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/Analysis/TargetLibraryInfo.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Operator.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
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

// Loops of one block (header, latch and only exiting block at once) with no flush point: every
// entry runs the block some number of times and then leaves by the one exit, so the block's
// updates can be added once at the exit, that many times over. The count is computed in the
// preheader where scalar evolution knows it, else read off an induction variable or kept by the
// loop. Only loops that count to a bound are treated so (see runs_to_a_bound).
class LoopCounts {
 public:
  explicit LoopCounts(Function& function)
      : library_impl_(Triple(function.getParent()->getTargetTriple())),
        library_(library_impl_, &function),
        assumptions_(function),
        dominators_(function),
        loops_(dominators_),
        evolution_(function, library_, assumptions_, dominators_, loops_) {}

  void hoist(std::vector<UpdateSite>& sites, const SmallPtrSetImpl<const BasicBlock*>& flushing);

 private:
  bool runs_to_a_bound(Loop& loop);
  BasicBlock* preheader(Loop& loop);
  Value* computed_trips(Loop& loop, BasicBlock& preheader);
  Value* trips_from_induction(Loop& loop, BasicBlock& preheader, Instruction& at_exit);
  Value* counted_trips(Loop& loop, std::uint64_t unit);

  TargetLibraryInfoImpl library_impl_;
  TargetLibraryInfo library_;
  AssumptionCache assumptions_;
  DominatorTree dominators_;
  LoopInfo loops_;
  ScalarEvolution evolution_;
};

// Whether the loop leaves when a count reaches a bound: its trip count is known, or its exit
// compares values that are fixed in the loop or step by a constant each trip. A loop that
// leaves on what it reads (a search) often stops after a few trips, as a sort's partition
// scans and insertion runs do, and there the per-trip update costs less than the exit's
// count, multiplication and parity (measured: a sort-based greedy 8-10% faster with its
// searches updating per trip, a dynamic program 12% slower with its counted loop doing so).
bool LoopCounts::runs_to_a_bound(Loop& loop) {
  if (!isa<SCEVCouldNotCompute>(evolution_.getBackedgeTakenCount(&loop))) return true;
  const auto* branch = dyn_cast<BranchInst>(loop.getHeader()->getTerminator());
  const auto* compare = branch != nullptr && branch->isConditional()
                            ? dyn_cast<ICmpInst>(branch->getCondition())
                            : nullptr;
  if (compare == nullptr) return false;
  return llvm::all_of(compare->operands(), [&](const Value* operand) {
    const SCEV* value = evolution_.getSCEV(const_cast<Value*>(operand));
    if (evolution_.isLoopInvariant(value, &loop)) return true;
    const auto* recurrence = dyn_cast<SCEVAddRecExpr>(value);
    return recurrence != nullptr && recurrence->getLoop() == &loop && recurrence->isAffine();
  });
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
  if (isa<SCEVCouldNotCompute>(taken)) return nullptr;
  Type* word = Type::getInt64Ty(preheader.getContext());
  const SCEV* trips = evolution_.getAddExpr(evolution_.getTruncateOrZeroExtend(taken, word),
                                            evolution_.getOne(word));
  SCEVExpander expander(evolution_, preheader.getModule()->getDataLayout(), "vemt.trips");
  return expander.expandCodeFor(trips, word, preheader.getTerminator());
}

// Else the count read off an induction variable that steps by a constant S without wrapping
// (no-wrap flags, or a pointer stepped in bounds; its value after each trip: start + S,
// start + 2S, ...): after k trips it is start + kS, so
// k = (last - start) / S, exactly, at the exit.
Value* LoopCounts::trips_from_induction(Loop& loop, BasicBlock& preheader, Instruction& at_exit) {
  BasicBlock* block = loop.getHeader();
  for (PHINode& phi : block->phis()) {
    Value* last = phi.getIncomingValueForBlock(block);
    const auto* recurrence = dyn_cast<SCEVAddRecExpr>(evolution_.getSCEV(last));
    if (recurrence == nullptr || recurrence->getLoop() != &loop || !recurrence->isAffine()) {
      continue;
    }
    const auto* step = dyn_cast<SCEVConstant>(recurrence->getStepRecurrence(evolution_));
    if (step == nullptr || step->getAPInt().isZero()) continue;
    const bool up = step->getAPInt().isStrictlyPositive();
    // An in-bounds step of a pointer stays within its object, which never wraps around.
    const auto* element = dyn_cast<GEPOperator>(last);
    const bool in_bounds =
        element != nullptr && element->isInBounds() && element->getPointerOperand() == &phi;
    const bool exact =
        in_bounds || recurrence->hasNoSignedWrap() || (up && recurrence->hasNoUnsignedWrap());
    if (!exact || step->getAPInt().getMinSignedBits() > 64) continue;

    IRBuilder<> builder(&at_exit);
    Type* word = Type::getInt64Ty(block->getContext());
    const auto as_word = [&](Value* value) {
      return value->getType()->isPointerTy() ? builder.CreatePtrToInt(value, word)
                                             : builder.CreateZExtOrTrunc(value, word);
    };
    Value* start = phi.getIncomingValueForBlock(&preheader);
    // The distance travelled fits the variable's width, so it is computed there.
    const unsigned width = evolution_.getTypeSizeInBits(phi.getType());
    if (width > 64) continue;
    Value* from = as_word(start);
    Value* to = as_word(last);
    Value* distance = up ? builder.CreateSub(to, from) : builder.CreateSub(from, to);
    if (width < 64) {
      distance = builder.CreateAnd(distance, ConstantInt::get(word, (~0ULL) >> (64 - width)));
    }
    const std::uint64_t stride = step->getAPInt().abs().getZExtValue();
    return builder.CreateExactUDiv(distance, ConstantInt::get(word, stride), "vemt.trips");
  }
  return nullptr;
}

// Otherwise a count kept as the loop runs, stepping by `unit` (the fuel of one trip, so that
// the exit adds the count itself and needs no multiplication): one addition per trip in place
// of the update's addition and XOR. Its value after the last trip is what the exit reads.
Value* LoopCounts::counted_trips(Loop& loop, std::uint64_t unit) {
  BasicBlock* block = loop.getHeader();
  Type* word = Type::getInt64Ty(block->getContext());
  IRBuilder<> at_top(block, block->begin());
  PHINode* before = at_top.CreatePHI(word, 2, "vemt.trips");
  IRBuilder<> at_end(block->getTerminator());
  Value* after = at_end.CreateAdd(before, ConstantInt::get(word, unit), "vemt.trips.next");
  for (BasicBlock* predecessor : predecessors(block)) {
    before->addIncoming(predecessor == block ? after : ConstantInt::get(word, 0), predecessor);
  }
  return after;
}

void LoopCounts::hoist(std::vector<UpdateSite>& sites,
                       const SmallPtrSetImpl<const BasicBlock*>& flushing) {
  for (Loop* loop : loops_.getLoopsInPreorder()) {
    BasicBlock* block = loop->getHeader();
    if (loop->getNumBlocks() != 1 || flushing.contains(block)) continue;
    BasicBlock* exit = loop->getUniqueExitBlock();
    if (exit == nullptr || exit->isEHPad()) continue;
    Amounts per_trip;
    bool updated = false;
    for (const UpdateSite& site : sites) {
      if (site.before->getParent() != block) continue;
      updated = true;
      per_trip = plus(per_trip, site.amounts);
    }
    if (!updated || !runs_to_a_bound(*loop)) continue;
    BasicBlock* entry = preheader(*loop);
    if (entry == nullptr) continue;
    // The exit's update must run after this loop only.
    if (exit->getUniquePredecessor() != block) exit = SplitEdge(block, exit, &dominators_, &loops_);
    // The update goes in front of what the exit held before a count is computed there.
    Instruction* at_exit = &*exit->getFirstInsertionPt();
    std::uint64_t unit = 1;
    Value* trips = computed_trips(*loop, *entry);
    if (trips == nullptr) trips = trips_from_induction(*loop, *entry, *at_exit);
    if (trips == nullptr) {
      if (per_trip.fuel != 0) unit = per_trip.fuel;
      trips = counted_trips(*loop, unit);
    }
    sites.erase(
        std::remove_if(sites.begin(), sites.end(),
                       [&](const UpdateSite& site) { return site.before->getParent() == block; }),
        sites.end());
    sites.push_back({at_exit, per_trip, trips, unit});
  }
}

}  // namespace

std::vector<UpdateSite> place_updates(Function& function, const BlockAmounts& amounts,
                                      ArrayRef<Instruction*> flush_points, Placement placement) {
  if (placement == Placement::kPerBlock || has_unsplittable_edges(function)) {
    return per_block_updates(function, amounts);
  }
  PlacementGraph graph(function, amounts, flush_points);
  graph.choose_tree();
  std::vector<UpdateSite> sites;
  if (!graph.place(sites)) return per_block_updates(function, amounts);
  SmallPtrSet<const BasicBlock*, 16> flushing;
  for (const Instruction* point : flush_points) flushing.insert(point->getParent());
  LoopCounts(function).hoist(sites, flushing);
  return sites;
}

}  // namespace vemt_metering_pass
