#include "instrumenter.hpp"

#include "call_kinds.hpp"
#include "llvm/ADT/Statistic.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Verifier.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/CallPromotionUtils.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"

#define DEBUG_TYPE "vemt-metering"

STATISTIC(NumFunctions, "Functions metered");
STATISTIC(NumUpdates, "Accumulator updates inserted");
STATISTIC(NumCommits, "Commits inserted before returns");
STATISTIC(NumFlushes, "Flushes of the local accumulators kept");
STATISTIC(NumHandOvers, "Calls that hand the pending amounts over in arguments");
STATISTIC(NumDirectCalls, "Direct calls of twins added to calls through pointers");

namespace vemt_metering_pass {

using namespace llvm;

namespace {

cl::opt<Placement> PlacementChoice(
    "vemt-placement", cl::desc("Where the metering pass puts the accumulator updates"),
    cl::init(Placement::kSpanningTree),
    cl::values(clEnumValN(Placement::kSpanningTree, "spanning-tree",
                          "on the chords of a spanning tree between flush points"),
               clEnumValN(Placement::kPerBlock, "per-block", "at the top of every block")));

enum class CommitForm { kInline, kCall, kDeferred };

cl::opt<CommitForm> CommitChoice(
    "vemt-commit", cl::desc("How the metering pass commits at each return"),
    cl::init(CommitForm::kInline),
    cl::values(clEnumValN(CommitForm::kInline, "inline",
                          "the commit's fast path inline, the exhaustion report out of line"),
               clEnumValN(CommitForm::kCall, "call", "a call of __commit_tls"),
               clEnumValN(CommitForm::kDeferred, "deferred",
                          "internal returns keep the amounts on the thread while its room "
                          "allows; full commits at returns to the host, publication before "
                          "calls out of the module")));

enum class ConstantForm { kMemory, kImmediate };

cl::opt<ConstantForm> ConstantChoice(
    "vemt-constants", cl::desc("Where the metering pass keeps the signature constants"),
    cl::init(ConstantForm::kMemory),
    cl::values(clEnumValN(ConstantForm::kMemory, "memory",
                          "in read-only data, each XOR taking its constant from memory"),
               clEnumValN(ConstantForm::kImmediate, "immediate",
                          "in the instructions, each a 64-bit immediate")));

// FNV-1a over the name, then a SplitMix64 finaliser over name hash and block position: a pure
// function of its inputs, so constants are the same on every machine and in every build.
std::uint64_t block_constant(StringRef function_name, unsigned block_index) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : function_name.bytes()) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  std::uint64_t z = hash + 0x9e3779b97f4a7c15ULL * (std::uint64_t{block_index} + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Instructions that do no work at run time: they neither count towards a block's cost nor
// make a block more than a jump.
bool is_free(const Instruction& inst) {
  if (isa<PHINode>(inst) || isa<DbgInfoIntrinsic>(inst)) return true;
  if (const auto* intrinsic = dyn_cast<IntrinsicInst>(&inst))
    return intrinsic->isLifetimeStartOrEnd();
  return false;
}

// The block's cost, or 0 when it carries no update: it only passes control on (a jump, a
// multiway jump, a return, a resume, an unreachable) or has no place for an update.
std::uint64_t block_cost(const BasicBlock& block) {
  if (block.getFirstInsertionPt() == block.end()) return 0;  // e.g. catchswitch
  std::uint64_t cost = 0;
  for (const Instruction& inst : block) {
    if (!is_free(inst)) ++cost;
  }
  const Instruction* terminator = block.getTerminator();
  const bool only_passes_on = cost == 1 && !isa<CallBase>(terminator);  // an invoke is work
  return only_passes_on ? 0 : cost;
}

// The musttail call that precedes `ret`, if any: the commit must come before it, since
// nothing may stand between such a call and the return.
Instruction* commit_point(ReturnInst& ret) {
  if (CallInst* call = ret.getParent()->getTerminatingMustTailCall()) return call;
  return &ret;
}

}  // namespace

bool deferred_commits_requested() {
  return CommitChoice == CommitForm::kDeferred;
}

Instrumenter::Instrumenter(Module& module, const MeteredFunctions& metered,
                           const PendingTakers& takers, const DirectTwins& twins)
    : context_(module.getContext()),
      word_(Type::getInt64Ty(context_)),
      meters_(thread_meters(module)),
      fuel_(meter_word(kFuelWord)),
      signature_(meter_word(kSignatureWord)),
      room_left_(meter_word(kRoomLeftWord)),
      committed_signature_(meter_word(kCommittedSignatureWord)),
      room_(meter_word(kRoomWord)),
      called_(meter_word(kCalledWord)),
      commit_(commit_function(module, kCommit)),
      fuel_exhausted_(commit_function(module, kFuelExhausted, CallingConv::PreserveAll)),
      publish_committed_(commit_function(module, kPublishCommitted)),
      take_room_(commit_function(module, kTakeRoom, CallingConv::PreserveMost)),
      budget_(module_global(module, kBudget)),
      total_signature_(module_global(module, kTotalSignature)),
      code_begin_(code_bound(module, kCodeBegin, true)),
      code_end_(code_bound(module, kCodeEnd, false)),
      metered_(metered),
      takers_(takers),
      twins_(twins) {}

// Whether a direct call of `callee` is one that the callee can tell came from module code: a
// metered function that the host may call too (only metered functions check their name).
bool Instrumenter::checks_its_caller(const Function& callee) const {
  return metered_.contains(&callee) && host_may_call(callee);
}

// In a unit that holds the runtime the block is its definition, of the runtime's own type;
// elsewhere a declaration of the same layout.
GlobalVariable* Instrumenter::thread_meters(Module& module) {
  GlobalVariable* global = module.getNamedGlobal(kThreadMeters);
  if (global == nullptr) {
    IntegerType* word = Type::getInt64Ty(module.getContext());
    auto* layout =
        StructType::get(module.getContext(), SmallVector<Type*, kMeterWords>(kMeterWords, word));
    global = new GlobalVariable(module, layout, false, GlobalValue::ExternalLinkage, nullptr,
                                kThreadMeters);
    global->setVisibility(GlobalValue::HiddenVisibility);
  }
  global->setThreadLocalMode(GlobalValue::InitialExecTLSModel);
  return global;
}

Constant* Instrumenter::meter_word(MeterWord word) const {
  IntegerType* index = Type::getInt32Ty(context_);
  Constant* indices[] = {ConstantInt::get(index, 0), ConstantInt::get(index, word)};
  return ConstantExpr::getInBoundsGetElementPtr(meters_->getValueType(), meters_, indices);
}

Constant* Instrumenter::module_global(Module& module, StringRef name) {
  // In a unit that holds the runtime the name is an alias, which getOrInsertGlobal passes over.
  if (GlobalValue* defined = module.getNamedValue(name)) return defined;
  Constant* global = module.getOrInsertGlobal(name, Type::getInt64Ty(module.getContext()));
  if (auto* variable = dyn_cast<GlobalVariable>(global); variable && variable->isDeclaration()) {
    variable->setVisibility(GlobalValue::HiddenVisibility);
  }
  return global;
}

FunctionCallee Instrumenter::commit_function(Module& module, StringRef name,
                                             CallingConv::ID convention) {
  FunctionCallee commit = module.getOrInsertFunction(
      name, FunctionType::get(Type::getVoidTy(module.getContext()), false));
  if (auto* function = dyn_cast<Function>(commit.getCallee())) {
    function->addFnAttr(Attribute::NoUnwind);
    // A definition (the runtime's, in its unit) has its convention already.
    if (function->isDeclaration()) {
      function->setVisibility(GlobalValue::HiddenVisibility);
      function->setCallingConv(convention);
    }
  }
  return commit;
}

// An empty function first or last in the unit's list, whose address bounds the unit's code:
// code generation lays the functions out in that order in one section.
Function* Instrumenter::code_bound(Module& module, StringRef name, bool first) {
  if (Function* existing = module.getFunction(name)) return existing;
  auto* type = FunctionType::get(Type::getVoidTy(module.getContext()), false);
  Function* bound = Function::Create(type, GlobalValue::InternalLinkage, name);
  if (first) {
    module.getFunctionList().push_front(bound);
  } else {
    module.getFunctionList().push_back(bound);
  }
  bound->addFnAttr(Attribute::NoInline);
  bound->addFnAttr(Attribute::NoUnwind);
  ReturnInst::Create(module.getContext(), BasicBlock::Create(module.getContext(), "", bound));
  return bound;
}

// A call of a runtime routine in front of `point`, with the routine's calling convention and
// a location in the function's debug info (a call that could be inlined needs one).
CallInst* Instrumenter::call_before(Instruction& point, FunctionCallee callee) {
  CallInst* call = CallInst::Create(callee, "", &point);
  if (const auto* function = dyn_cast<Function>(callee.getCallee())) {
    call->setCallingConv(function->getCallingConv());
  }
  DebugLoc location = point.getDebugLoc();
  if (!location) {
    if (DISubprogram* subprogram = point.getFunction()->getSubprogram()) {
      location = DILocation::get(context_, 0, 0, subprogram);
    }
  }
  call->setDebugLoc(location);
  return call;
}

// x86-64 has no XOR with a 64-bit immediate: the constant would take a move into a register
// of its own first, or a register held across a loop, which the surrounding code then spills.
// Read from memory, it is one XOR with a memory operand (an L1 hit) and needs no register.
// The loads stay loads: nothing after the pass folds them back into immediates.
Value* Instrumenter::signature_constant(IRBuilder<>& builder, std::uint64_t constant) {
  Constant* value = ConstantInt::get(word_, constant);
  if (ConstantChoice == ConstantForm::kImmediate || constant == 0) return value;
  GlobalVariable*& global = constants_[constant];
  if (global == nullptr) {
    global = new GlobalVariable(*builder.GetInsertBlock()->getModule(), word_, true,
                                GlobalValue::PrivateLinkage, value, "vemt.signature");
    global->setUnnamedAddr(GlobalValue::UnnamedAddr::Global);
    global->setAlignment(Align(8));
  }
  return builder.CreateAlignedLoad(word_, global, Align(8));
}

void Instrumenter::add_update(IRBuilder<>& builder, const UpdateSite& site) {
  Value* fuel_amount = ConstantInt::get(word_, site.amounts.fuel);
  Value* signature_amount = signature_constant(builder, site.amounts.signature);
  if (site.times != nullptr) {
    // k runs of the same update: the fuel k times over, the constant once if k is odd. The
    // constant is masked by k's lowest bit rather than selected: code generation turns a
    // select of a loaded value into a branch, and the parity of a trip count is as good as
    // random.
    fuel_amount = builder.CreateMul(site.times, fuel_amount);
    Value* odd_mask = builder.CreateNeg(builder.CreateAnd(site.times, ConstantInt::get(word_, 1)));
    signature_amount = builder.CreateAnd(odd_mask, signature_amount);
  }
  Value* fuel = builder.CreateAdd(builder.CreateLoad(word_, local_fuel_), fuel_amount);
  builder.CreateStore(fuel, local_fuel_);
  Value* signature =
      builder.CreateXor(builder.CreateLoad(word_, local_signature_), signature_amount);
  builder.CreateStore(signature, local_signature_);
  updates_.emplace_back(fuel);
  updates_.emplace_back(signature);
}

// Promotion leaves updates such as `add i64 0, 3` where a block starts from a known value;
// folding them here leaves constants in the flushes and lets zero flushes be recognised.
void Instrumenter::fold_updates(const DataLayout& layout) {
  for (WeakTrackingVH& handle : updates_) {
    auto* update = dyn_cast_or_null<Instruction>(handle);
    if (update == nullptr) continue;
    if (Value* simpler = SimplifyInstruction(update, SimplifyQuery(layout))) {
      update->replaceAllUsesWith(simpler);
      update->eraseFromParent();
    }
  }
  updates_.clear();
}

void Instrumenter::add_flush(Instruction& before) {
  IRBuilder<> builder(&before);
  const auto flush_one = [&](AllocaInst* local, Constant* global, bool is_fuel) {
    Value* pending = builder.CreateLoad(word_, local);
    Value* current = builder.CreateLoad(word_, global);
    Value* merged =
        is_fuel ? builder.CreateAdd(current, pending) : builder.CreateXor(current, pending);
    builder.CreateStore(merged, global);
    builder.CreateStore(ConstantInt::get(word_, 0), local);
    flushes_.push_back(cast<BinaryOperator>(merged));
  };
  flush_one(local_fuel_, fuel_, true);
  flush_one(local_signature_, signature_, false);
}

// The call hands this function's pending amounts to a callee that takes them as its last two
// arguments: nothing goes through the thread's meters, and the locals start again from zero.
void Instrumenter::hand_over(CallBase& call) {
  IRBuilder<> builder(&call);
  const unsigned count = call.arg_size();
  call.setArgOperand(count - 2, builder.CreateLoad(word_, local_fuel_));
  call.setArgOperand(count - 1, builder.CreateLoad(word_, local_signature_));
  builder.CreateStore(ConstantInt::get(word_, 0), local_fuel_);
  builder.CreateStore(ConstantInt::get(word_, 0), local_signature_);
  ++NumHandOvers;
}

// Where the pointer of `call` holds one of the functions of the unit it may reach, their twin is
// called directly and takes the pending amounts in arguments; any other target is still called
// through the pointer, by `call`.
void Instrumenter::add_direct_calls(CallBase& call) {
  for (auto [original, twin] : twins_.direct_targets(call)) {
    CallBase& direct = promoteCallWithIfThenElse(call, original);
    hand_over(call_with_pending(direct, *twin));
    ++NumDirectCalls;
  }
}

bool Instrumenter::takes_pending(const CallBase& call) const {
  const Function* callee = call.getCalledFunction();
  return callee != nullptr && takers_.contains(callee);
}

// In front of `before`, what flushes left in the thread's pair moves into the locals: added,
// since the locals may hold amounts of their own there.
void Instrumenter::take_pending(Instruction& before) {
  IRBuilder<> builder(&before);
  const auto take = [&](AllocaInst* local, Constant* word, bool is_fuel) {
    Value* flushed = builder.CreateLoad(word_, word);
    builder.CreateStore(ConstantInt::get(word_, 0), word);
    Value* held = builder.CreateLoad(word_, local);
    Value* sum = is_fuel ? builder.CreateAdd(held, flushed) : builder.CreateXor(held, flushed);
    updates_.emplace_back(sum);
    builder.CreateStore(sum, local);
  };
  take(local_fuel_, fuel_, true);
  take(local_signature_, signature_, false);
}

// Where a call that was flushed for goes on normally; when `outside` is given, only where it
// holds. The landing pads take the pair back on their own (instrument()).
void Instrumenter::take_pending_after(CallBase& call, Value* outside) {
  Instruction* after = call.getNextNode();
  if (auto* invoke = dyn_cast<InvokeInst>(&call)) {
    BasicBlock* normal = invoke->getNormalDest();
    if (normal->getSinglePredecessor() == nullptr) normal = SplitEdge(invoke->getParent(), normal);
    after = &*normal->getFirstInsertionPt();
  }
  if (outside != nullptr) after = SplitBlockAndInsertIfThen(outside, after, false);
  take_pending(*after);
}

// Whether any of the flush points is a call that hands the amounts over.
bool Instrumenter::hands_over_at(const std::vector<Instruction*>& flush_points) const {
  return any_of(flush_points, [&](const Instruction* point) {
    const auto* call = dyn_cast<CallBase>(point);
    return call != nullptr && takes_pending(*call);
  });
}

// Every landing pad takes the pair back: a flush before a call out that unwound holds the
// amounts of every frame the unwind passed.
void Instrumenter::take_pending_in_pads(Function& function) {
  for (BasicBlock& block : function) {
    if (block.isEHPad() && block.getFirstInsertionPt() != block.end()) {
      take_pending(*block.getFirstInsertionPt());
    }
  }
}

// At the entry of a function the host may call, under deferred commits: whether module code
// named this function as the one it calls, and the name cleared, so that no later call takes it
// for its own. Only a call from outside takes the room afresh from the budget.
// The check goes into a block of its own in front of the function's first block, which keeps
// its code (and so its place in a profile's map). The function's fixed-size stack slots move
// with the check into the new entry block: the code generator gives a slot there a fixed place
// in the frame, and allocates one in any other block at run time, which takes a frame pointer
// and keeps every slot's address in a register or on the stack.
Value* Instrumenter::add_caller_check(Function& function, Instruction& first) {
  BasicBlock* body = first.getParent();
  BasicBlock* head = body->splitBasicBlockBefore(first.getIterator(), "vemt.caller");
  head->getTerminator()->eraseFromParent();
  for (Instruction& inst : make_early_inc_range(*body)) {
    auto* slot = dyn_cast<AllocaInst>(&inst);
    if (slot != nullptr && isa<ConstantInt>(slot->getArraySize()))
      slot->moveBefore(*head, head->end());
  }
  IRBuilder<> builder(head);
  Value* own = builder.CreatePtrToInt(&function, word_);
  Value* from_module = builder.CreateICmpEQ(builder.CreateLoad(word_, called_), own);
  builder.CreateStore(ConstantInt::get(word_, 0), called_);
  BasicBlock* from_outside = BasicBlock::Create(context_, "vemt.take_room", &function, body);
  builder.CreateCondBr(from_module, body, from_outside);
  call_before(*BranchInst::Create(body, from_outside), take_room_);
  return from_module;
}

// In front of a direct call of a function of the module that the host may call too.
void Instrumenter::name_callee(CallBase& call) {
  IRBuilder<> builder(&call);
  builder.CreateStore(builder.CreatePtrToInt(call.getCalledOperand(), word_), called_);
}

// In front of a call through a pointer: a target inside the unit's code is named, one outside
// it (the host's, a library's) gets what the returns committed published first. Whether the
// target lies outside.
Value* Instrumenter::add_publication_outside(CallBase& call) {
  IRBuilder<> builder(&call);
  Value* target = builder.CreatePtrToInt(call.getCalledOperand(), word_);
  Value* begin = builder.CreatePtrToInt(code_begin_, word_);
  Value* size = builder.CreateSub(builder.CreatePtrToInt(code_end_, word_), begin);
  Value* inside = builder.CreateICmpULT(builder.CreateSub(target, begin), size);
  Value* away = builder.CreateNot(inside);
  Instruction* named = nullptr;
  Instruction* outside = nullptr;
  SplitBlockAndInsertIfThenElse(inside, &call, &named, &outside);
  IRBuilder<>(named).CreateStore(target, called_);
  add_publication(*outside);
  return away;
}

// The locals start from what the caller handed over, or from zero.
void Instrumenter::start_locals(Function& function, bool takes_pending_here) {
  BasicBlock& entry = function.getEntryBlock();
  IRBuilder<> builder(&entry, entry.begin());
  local_fuel_ = builder.CreateAlloca(word_, nullptr, "vemt.fuel");
  local_signature_ = builder.CreateAlloca(word_, nullptr, "vemt.signature");
  Value* fuel = ConstantInt::get(word_, 0);
  Value* signature = fuel;
  if (takes_pending_here) {
    fuel = function.getArg(function.arg_size() - 2);
    signature = function.getArg(function.arg_size() - 1);
  }
  builder.CreateStore(fuel, local_fuel_);
  builder.CreateStore(signature, local_signature_);
}

// After promotion a flush whose pending value is the constant 0 (nothing entered since the last
// flush) changes nothing; removing it keeps back-to-back calls cheap.
void Instrumenter::drop_zero_flushes() {
  for (BinaryOperator* merged : flushes_) {
    auto* pending = dyn_cast<ConstantInt>(merged->getOperand(1));
    if (pending == nullptr || !pending->isZero()) {
      ++NumFlushes;
      continue;
    }
    auto* store = cast<StoreInst>(merged->user_back());
    auto* load = cast<LoadInst>(merged->getOperand(0));
    store->eraseFromParent();
    merged->eraseFromParent();
    load->eraseFromParent();
  }
  flushes_.clear();
}

FunctionRecord Instrumenter::instrument(Function& function, LoopFuelChecks* loop_checks) {
  const StringRef name = twins_.metering_name(function);
  FunctionRecord record{name.str(), {}};
  BlockAmounts amounts;
  unsigned index = 0;
  for (BasicBlock& block : function) {
    if (std::uint64_t cost = block_cost(block)) {
      const BlockRecord block_record{index, cost, block_constant(name, index)};
      record.blocks.push_back(block_record);
      amounts[&block] = {block_record.cost, block_record.constant};
    }
    ++index;
  }
  // The check points are calls, so they are flush points for placement; they charge nothing.
  if (loop_checks != nullptr) loop_checks->mark_back_edges(function);

  std::vector<Instruction*> flush_points;
  std::vector<Instruction*> commit_points;
  std::vector<Instruction*> meter_reads;
  for (Instruction& inst : instructions(function)) {
    if (needs_flush_before(inst)) flush_points.push_back(&inst);
    if (reads_shared_meter(inst)) meter_reads.push_back(&inst);
    if (auto* ret = dyn_cast<ReturnInst>(&inst)) commit_points.push_back(commit_point(*ret));
  }
  // Placement may split edges, which leaves every instruction (and so every point) in place.
  const std::vector<UpdateSite> sites =
      place_updates(function, amounts, flush_points, PlacementChoice);

  const bool deferred = CommitChoice == CommitForm::kDeferred;
  const bool defers = deferred && !host_may_call(function);
  // A function the host may call may be called from module code too, where it can commit as an
  // internal function does: it finds out at its entry. A musttail call commits before it, in
  // full.
  const bool chooses = deferred && !defers && all_of(commit_points, [](const Instruction* point) {
                         return isa<ReturnInst>(point);
                       });
  // Under deferred commits the returns of internal functions and the amounts handed to callees
  // take only the locals, so whatever a flush leaves in the thread's pair comes back into them:
  // at the entry (a caller may have flushed for this call), after each call flushed for, and in
  // every landing pad.
  const bool takes_back = deferred && (defers || chooses || hands_over_at(flush_points));
  // The locals and their start go first in the entry block, before any update there; what
  // follows at the entry goes in front of the function's own first instruction.
  Instruction& first = *function.getEntryBlock().getFirstInsertionPt();
  start_locals(function, takers_.contains(&function));
  if (takes_back && !takers_.contains(&function)) take_pending(first);
  Value* from_module = chooses ? add_caller_check(function, first) : nullptr;

  // Updates first, so that a flush follows the update in front of the same instruction.
  for (const UpdateSite& site : sites) {
    IRBuilder<> at(site.before);
    add_update(at, site);
    ++NumUpdates;
  }
  // A plain return commits inline (flush included) unless the call form is asked for. A
  // musttail call's flush is in front of it and the commit call goes between the two, as it
  // does between a plain return's flush and the ret in the call form. Deferred commits stay
  // inside the module: a function the host may call commits in full at its returns (the call
  // form) and takes the thread's room from the budget at its entry.
  const auto commits_inline = [&](const Instruction* point) {
    return (CommitChoice == CommitForm::kInline || defers) && isa<ReturnInst>(point);
  };
  // A function that chooses its commit at a return flushes only on the way out of the module.
  const auto flushes_at = [&](const Instruction* point) {
    return !commits_inline(point) && !(chooses && isa<ReturnInst>(point));
  };
  for (Instruction* point : flush_points) {
    if (loop_checks != nullptr && loop_checks->is_marker(*point)) {
      add_flush(*loop_checks->expand(*cast<CallInst>(point),
                                     {local_fuel_, fuel_, room_left_, room_, budget_}, commit_));
      continue;
    }
    auto* call = dyn_cast<CallBase>(point);
    if (call != nullptr && takes_pending(*call)) {
      hand_over(*call);
      continue;
    }
    if (deferred && call != nullptr && call->isIndirectCall()) add_direct_calls(*call);
    if (flushes_at(point)) add_flush(*point);
    // A function of the unit called through a pointer leaves the pair empty: it takes back what
    // was flushed for the call at its entry, and commits or takes back all that it flushes.
    Value* outside = nullptr;
    if (deferred && call != nullptr && call->isIndirectCall()) {
      outside = add_publication_outside(*call);
    } else if (deferred && may_leave_module(*point)) {
      add_publication(*point);
    } else if (deferred && call != nullptr && checks_its_caller(*call->getCalledFunction())) {
      name_callee(*call);
    }
    const auto* plain = dyn_cast_or_null<CallInst>(call);
    if (takes_back && call != nullptr && !(plain != nullptr && plain->isMustTailCall())) {
      take_pending_after(*call, outside);
    }
  }
  if (deferred && !defers && !chooses) call_before(first, take_room_);
  if (takes_back) take_pending_in_pads(function);
  if (deferred) {
    for (Instruction* read : meter_reads) add_publication(*read);
  }
  for (Instruction* point : commit_points) {
    if (commits_inline(point)) {
      if (defers) {
        add_deferred_commit(*cast<ReturnInst>(point));
      } else {
        add_inline_commit(*cast<ReturnInst>(point));
      }
      ++NumCommits;
      continue;
    }
    if (chooses) {
      add_choosing_commit(*cast<ReturnInst>(point), from_module);
    } else {
      IRBuilder<> before(point);
      CallInst* call = before.CreateCall(commit_);
      call->setDebugLoc(point->getDebugLoc());
    }
    ++NumCommits;
  }

  DominatorTree dominators(function);
  PromoteMemToReg({local_fuel_, local_signature_}, dominators);
  fold_updates(function.getParent()->getDataLayout());
  drop_zero_flushes();
  drop_unchanged_stores();
  ++NumFunctions;
#ifndef NDEBUG
  if (verifyFunction(function, &errs())) {
    report_fatal_error("vemt-metering produced invalid IR in " + function.getName());
  }
#endif
  return record;
}

}  // namespace vemt_metering_pass
