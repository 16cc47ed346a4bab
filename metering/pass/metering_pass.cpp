// vemt-metering: fuel and execution-signature instrumentation.
//
// Runs once per translation unit, late in the pipeline (after inlining and optimisation), so
// that the blocks and returns it meters are the ones that execute. Every block that does more
// than pass control on gets a build-time cost (its instruction count, at least 1) and a 64-bit
// constant (a hash of the function's mangled name and the block's position). Entering the block
// adds the cost to the thread's fuel accumulator and XORs the constant into its signature
// accumulator; every return first commits: flushes the thread's accumulators into the exported
// globals.
//
// To keep the hot path in registers, a function accumulates into two locals (SSA values after
// promotion) and flushes them to the thread-local pair before every call, invoke, return and
// resume: the only points where the pair can be observed (by a callee's commit, this
// function's commit, or the next commit after an unwind). The fuel and signature this yields are
// the ones a thread-local update in every block would yield. A loop that calls nothing keeps
// its add and xor in registers. For `f`, one block of cost 3 that calls `g` and returns:
//
//   %t0 = load i64, i64* @__thread_local_fuel_used          ; flush before the call
//   %f0 = add i64 %t0, 3
//   store i64 %f0, i64* @__thread_local_fuel_used
//   %t1 = load i64, i64* @__thread_local_runtime_signature
//   %s1 = xor i64 %t1, 6103773935369494677                 ; hash of "f" and block 0
//   store i64 %s1, i64* @__thread_local_runtime_signature
//   call void @g()
//   call void @__commit_tls()                               ; nothing entered since: no flush
//   ret void
//
// The updates need not stand in the blocks themselves: only the values at flush points can be
// observed, so update_placement.cpp moves them onto the chords of a spanning tree of the
// control-flow graph between flush points, each carrying the sum of costs and XOR of constants
// of the blocks it stands for (a loop around a diamond updates once per iteration, on its arms,
// and a counted loop adds what its every trip enters once at its exit). `-vemt-placement=per-block`
// keeps one update per block, the reference the placement tests compare with. The block map lists
// each block's own cost and constant either way.
//
// The example shows the constant as an immediate, as `-vemt-constants=immediate` leaves it; by
// default each XOR reads its constant from a read-only copy (see signature_constant).
//
// By default a plain return's commit is written inline (see add_inline_commit): the flush and
// the commit's fast path in one, with a call only for the exhaustion report;
// `-vemt-commit=call` calls `__commit_tls` as in the example above.
//
// `-vemt-commit=deferred` (add_deferred_commit) keeps the shared globals out of internal
// returns. The thread's meters are one block (vemt_metering::ThreadMeters): the pair, the part
// of it that returns have committed, and a room, never more than the budget left. A return of a
// function the host cannot call adds its locals to the pair, copies the sums into the committed
// words and publishes nothing unless the pending fuel exceeds the room; for `f` above:
//
//   %t0 = load i64, i64* <pair's fuel>
//   %f0 = add i64 %t0, 3
//   store i64 %f0, i64* <pair's fuel>
//   ...                                                     ; the signature likewise
//   %room = load i64, i64* <room>
//   %over = icmp sgt i64 %f0, %room
//   br i1 %over, label %cold, label %keep                   ; weighted: almost never taken
//   cold:
//     call void asm "... call __vemt_commit_from_any_stack ..."  ; commits as this return would
//     ret void
//   keep:
//     store i64 %f0, i64* <committed fuel>
//     store i64 %s0, i64* <committed signature>
//     ret void
//
// On one thread the return whose commit overdraws the budget is the one that takes the cold
// path, which reports with the committed signature published. A function the host may call
// takes the room from the budget at its entry and commits in full (the call form) at its
// returns; calls that may leave the module and reads of the budget or the signature first
// publish what the returns committed, so that whoever looks sees what per-return commits show.
//
// With `-vemt-fuel-checks=loops` every back-edge also tests the budget against the pending fuel
// and commits only when it would be overdrawn (loop_fuel_checks.cpp), so that a loop that calls
// nothing cannot run past the budget; costs and constants stay as they are, and the loops keep
// their updates on every trip, so that each check sees the trips so far.
//
// The accumulators are `thread_local(initialexec)`, so each access is one instruction on the
// thread pointer. Nothing is inserted on paths that end in `unreachable`; `resume` flushes but
// never commits.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "author_code_check.hpp"
#include "fault_sites.hpp"
#include "llvm/ADT/SetVector.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/Statistic.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/IR/Verifier.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"
#include "loop_fuel_checks.hpp"
#include "profile_mode.hpp"
#include "update_placement.hpp"

using namespace llvm;
using vemt_metering_pass::Amounts;
using vemt_metering_pass::BlockAmounts;
using vemt_metering_pass::LoopFuelChecks;
using vemt_metering_pass::place_updates;
using vemt_metering_pass::Placement;
using vemt_metering_pass::UpdateSite;

#define DEBUG_TYPE "vemt-metering"

STATISTIC(NumFunctions, "Functions metered");
STATISTIC(NumUpdates, "Accumulator updates inserted");
STATISTIC(NumCommits, "Commits inserted before returns");
STATISTIC(NumFlushes, "Flushes of the local accumulators kept");

namespace {

constexpr const char* kPassName = DEBUG_TYPE;
// The thread's meters, one block (vemt_metering::ThreadMeters), and the index of each word.
constexpr const char* kThreadMeters = "__vemt_thread_meters";
enum MeterWord : unsigned {
  kFuelWord,
  kSignatureWord,
  kCommittedFuelWord,
  kCommittedSignatureWord,
  kRoomWord,
  kMeterWords
};
constexpr const char* kCommit = "__commit_tls";
constexpr const char* kCheckFuel = "__check_fuel";
constexpr const char* kFuelExhausted = "__vemt_fuel_exhausted";
constexpr const char* kCommitSavingRegisters = "__vemt_commit_saving_registers";
// The runtime's assembly entry to it, which aligns the stack (commit.cpp).
constexpr const char* kCommitFromAnyStack = "__vemt_commit_from_any_stack";
constexpr const char* kPublishCommitted = "__vemt_publish_committed";
constexpr const char* kTakeRoom = "__vemt_take_room";
// The exported budget and signature under their module-local names.
constexpr const char* kBudget = "__vemt_module_fuel_remaining";
constexpr const char* kTotalSignature = "__vemt_module_runtime_signature";
// The runtime's low-level atomic routines, whose retry loops run as often as other threads
// make them: metering them would make fuel depend on the interleaving.
constexpr const char* kAtomicRoutinePrefix = "__vemt_atomic_";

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

cl::opt<bool> CountCommits(
    "vemt-count-commits",
    cl::desc("Count every subtraction from the budget in the exported counter __vemt_commits "
             "(benchmark builds: how many commits reach the shared globals)"),
    cl::init(false));

cl::opt<std::string> BlockMapDir(
    "vemt-block-map-dir",
    cl::desc("Directory where the metering pass writes one block map per translation unit"),
    cl::value_desc("directory"));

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

// Calls that can reach a commit (in a callee) or leave the function: the local accumulators
// must be in the thread-local pair before them. Intrinsics and inline assembly run no module
// function.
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

// Calls that may run code outside the module: a function that is only declared here (libc, the
// allocation-failure handler, the unwinder) or one reached through a pointer (the host's
// solution callback). Under deferred commits the committed amounts are published before them.
bool may_leave_module(const Instruction& inst) {
  const auto* call = dyn_cast<CallBase>(&inst);
  if (call == nullptr || call->isInlineAsm() || isa<IntrinsicInst>(call)) return false;
  const Function* callee = call->getCalledFunction();
  if (callee == nullptr) return true;
  return callee->isDeclaration() && !is_allocator_request(*callee);
}

// Whether `inst` reads the budget or the signature (module code may): under deferred commits
// what the returns committed is published first, so that the value read is the one per-return
// commits leave.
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

// Whether code outside the module may call `function`: it is visible outside the unit, or its
// address is taken (an operation of an error value, a virtual function).
bool host_may_call(const Function& function) {
  return !function.hasLocalLinkage() || function.hasAddressTaken();
}

// The musttail call that precedes `ret`, if any: the commit must come before it, since
// nothing may stand between such a call and the return.
Instruction* commit_point(ReturnInst& ret) {
  if (CallInst* call = ret.getParent()->getTerminatingMustTailCall()) return call;
  return &ret;
}

struct BlockRecord {
  unsigned index;
  std::uint64_t cost;
  std::uint64_t constant;
};

struct FunctionRecord {
  std::string name;
  std::vector<BlockRecord> blocks;
};

class Instrumenter {
 public:
  explicit Instrumenter(Module& module)
      : context_(module.getContext()),
        word_(Type::getInt64Ty(context_)),
        meters_(thread_meters(module)),
        fuel_(meter_word(kFuelWord)),
        signature_(meter_word(kSignatureWord)),
        committed_fuel_(meter_word(kCommittedFuelWord)),
        committed_signature_(meter_word(kCommittedSignatureWord)),
        room_(meter_word(kRoomWord)),
        commit_(commit_function(module, kCommit)),
        fuel_exhausted_(commit_function(module, kFuelExhausted, CallingConv::PreserveAll)),
        publish_committed_(commit_function(module, kPublishCommitted)),
        take_room_(commit_function(module, kTakeRoom)),
        budget_(module_global(module, kBudget)),
        total_signature_(module_global(module, kTotalSignature)) {}

  FunctionRecord instrument(Function& function, LoopFuelChecks* loop_checks);

 private:
  static GlobalVariable* thread_meters(Module& module);
  Constant* meter_word(MeterWord word) const;
  static FunctionCallee commit_function(Module& module, StringRef name,
                                        CallingConv::ID convention = CallingConv::C);
  static Constant* module_global(Module& module, StringRef name);
  CallInst* call_before(Instruction& point, FunctionCallee callee);

  Value* signature_constant(IRBuilder<>& builder, std::uint64_t constant);
  void add_update(IRBuilder<>& builder, const UpdateSite& site);
  void add_flush(Instruction& before);
  void add_inline_commit(ReturnInst& ret);
  Value* add_charge(IRBuilder<>& builder, Value* fuel, Value* signature);
  void add_deferred_commit(ReturnInst& ret);
  static void return_from(Instruction& jump, ReturnInst& ret);
  void add_publication(Instruction& before);
  void drop_unchanged_stores();
  void fold_updates(const DataLayout& layout);
  void drop_zero_flushes();

  LLVMContext& context_;
  IntegerType* word_;
  GlobalVariable* meters_;
  Constant* fuel_;
  Constant* signature_;
  Constant* committed_fuel_;
  Constant* committed_signature_;
  Constant* room_;
  FunctionCallee commit_;
  FunctionCallee fuel_exhausted_;
  FunctionCallee publish_committed_;
  FunctionCallee take_room_;
  Constant* budget_;
  Constant* total_signature_;
  // The read-only copy of each signature constant, one per distinct value in the module.
  std::map<std::uint64_t, GlobalVariable*> constants_;
  AllocaInst* local_fuel_ = nullptr;
  AllocaInst* local_signature_ = nullptr;
  // The add/xor of each block update and of each flush, simplified after promotion.
  std::vector<WeakTrackingVH> updates_;
  std::vector<BinaryOperator*> flushes_;
  // The stores of a deferred commit that write back its thread-local word.
  std::vector<StoreInst*> write_backs_;
};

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

// The commit's fast path in front of `ret`, taking the locals with it: this thread's pending
// pair plus the locals is charged to the budget and XORed into the signature (when there is
// fuel to charge) with one 16-byte compare-and-exchange of the two words, and the pair is
// cleared. Only a budget taken below zero leaves the path: the exchange then charges the fuel
// and leaves the signature as it was, the pair is stored as a flush would have left it and the
// out-of-line report runs, exactly what a call of the commit would do. With no fuel to charge,
// a signature that is not zero goes out with one atomic XOR.
void Instrumenter::add_inline_commit(ReturnInst& ret) {
  IRBuilder<> builder(&ret);
  auto* fuel = cast<Instruction>(
      builder.CreateAdd(builder.CreateLoad(word_, fuel_), builder.CreateLoad(word_, local_fuel_)));
  auto* signature = cast<Instruction>(builder.CreateXor(
      builder.CreateLoad(word_, signature_), builder.CreateLoad(word_, local_signature_)));
  updates_.emplace_back(fuel);
  updates_.emplace_back(signature);
  Constant* zero = ConstantInt::get(word_, 0);
  MDBuilder weights(context_);
  MDNode* likely = weights.createBranchWeights(2000, 1);
  MDNode* unlikely = weights.createBranchWeights(1, 2000);

  BasicBlock* end = ret.getParent()->splitBasicBlock(&ret, "vemt.committed");
  Instruction* to_end = ret.getParent()->getSinglePredecessor()->getTerminator();
  Function* function = ret.getFunction();
  BasicBlock* charge = BasicBlock::Create(context_, "vemt.charge", function, end);
  BasicBlock* report = BasicBlock::Create(context_, "vemt.report", function, end);
  BasicBlock* sign = BasicBlock::Create(context_, "vemt.sign", function, end);
  BasicBlock* publish = BasicBlock::Create(context_, "vemt.publish", function, end);
  IRBuilder<> at_split(to_end);
  at_split.CreateCondBr(at_split.CreateICmpSGT(fuel, zero), charge, sign, likely);
  to_end->eraseFromParent();

  IRBuilder<> at_charge(charge);
  Value* overdrawn = add_charge(at_charge, fuel, signature);
  at_charge.CreateCondBr(overdrawn, report, end, unlikely);
  IRBuilder<> at_report(report);
  at_report.CreateStore(fuel, fuel_);
  at_report.CreateStore(signature, signature_);
  Instruction* own_return = ret.clone();
  at_report.Insert(own_return);
  call_before(*own_return, fuel_exhausted_);

  IRBuilder<> at_sign(sign);
  at_sign.CreateCondBr(at_sign.CreateICmpNE(signature, zero), publish, end, likely);
  IRBuilder<> at_publish(publish);
  at_publish.CreateAtomicRMW(AtomicRMWInst::Xor, total_signature_, signature, MaybeAlign(8),
                             AtomicOrdering::Monotonic);
  at_publish.CreateBr(end);
  IRBuilder<> at_end(&ret);
  at_end.CreateStore(zero, fuel_);
  at_end.CreateStore(zero, signature_);
}

// The assembly of one compare-and-exchange of the budget and the signature, the pair's two
// words side by side (globals.cpp): the words read are in rdx:rax, the words to write in rcx and
// operand 4, which goes into rbx only for the exchange, so that rbx stays the register
// allocator's (a frame's base pointer may live there).
std::string pair_exchange_text() {
  return std::string("mov %rbx, $3\n\tmov $4, %rbx\n\tlock cmpxchg16b ") + kBudget +
         "(%rip)\n\tmov $3, %rbx";
}

// Charges `fuel` to the budget and XORs `signature` into the signature with one atomic exchange
// of the two, retried when another thread or the host changed either since they were read.
// When the charge overdraws the budget the signature is left as it was: the report prints it
// without this commit's constants. Leaves `builder` after the exchange; whether the budget is
// overdrawn.
Value* Instrumenter::add_charge(IRBuilder<>& builder, Value* fuel, Value* signature) {
  Function* function = builder.GetInsertBlock()->getParent();
  BasicBlock* read = builder.GetInsertBlock();
  LoadInst* budget = builder.CreateAlignedLoad(word_, budget_, Align(8));
  budget->setAtomic(AtomicOrdering::Monotonic);
  LoadInst* total = builder.CreateAlignedLoad(word_, total_signature_, Align(8));
  total->setAtomic(AtomicOrdering::Monotonic);
  BasicBlock* exchange =
      BasicBlock::Create(context_, "vemt.exchange", function, read->getNextNode());
  builder.CreateBr(exchange);

  builder.SetInsertPoint(exchange);
  PHINode* seen_budget = builder.CreatePHI(word_, 2);
  PHINode* seen_total = builder.CreatePHI(word_, 2);
  seen_budget->addIncoming(budget, read);
  seen_total->addIncoming(total, read);
  Constant* zero = ConstantInt::get(word_, 0);
  Value* left = builder.CreateSub(seen_budget, fuel);
  Value* overdrawn = builder.CreateICmpSLT(left, zero);
  Value* added = builder.CreateSelect(overdrawn, zero, signature);
  Value* new_total = builder.CreateXor(seen_total, added);
  Type* flag = Type::getInt8Ty(context_);
  auto* type = FunctionType::get(StructType::get(context_, {flag, word_, word_, word_}),
                                 {word_, word_, word_, word_}, false);
  InlineAsm* pair_exchange = InlineAsm::get(
      type, pair_exchange_text(),
      "={@ccz},={ax},={dx},=&r,r,{cx},1,2,~{memory},~{dirflag},~{fpsr},~{flags}", true);
  CallInst* result =
      builder.CreateCall(type, pair_exchange, {left, new_total, seen_budget, seen_total});
  seen_budget->addIncoming(builder.CreateExtractValue(result, 1), exchange);
  seen_total->addIncoming(builder.CreateExtractValue(result, 2), exchange);
  Value* exchanged =
      builder.CreateICmpNE(builder.CreateExtractValue(result, 0), ConstantInt::get(flag, 0));
  BasicBlock* charged =
      BasicBlock::Create(context_, "vemt.charged", function, exchange->getNextNode());
  builder.CreateCondBr(exchanged, charged, exchange,
                       MDBuilder(context_).createBranchWeights(2000, 1));
  builder.SetInsertPoint(charged);
  return overdrawn;
}

// The deferred form of a return's commit: the locals go into this thread's pair, and the sums
// are what the returns so far have committed. Only fuel beyond the thread's room, which is never
// more than the budget left, leaves the path: the cold commit then publishes everything, and
// reports from the pair and the committed words just as a commit at this return would.
void Instrumenter::add_deferred_commit(ReturnInst& ret) {
  IRBuilder<> builder(&ret);
  const auto sum_into = [&](Constant* word, AllocaInst* local, bool is_fuel) {
    LoadInst* pending = builder.CreateLoad(word_, word);
    Value* added = builder.CreateLoad(word_, local);
    auto* sum = cast<Instruction>(is_fuel ? builder.CreateAdd(pending, added)
                                          : builder.CreateXor(pending, added));
    updates_.emplace_back(sum);
    write_backs_.push_back(builder.CreateStore(sum, word));
    return sum;
  };
  Instruction* fuel = sum_into(fuel_, local_fuel_, true);
  Instruction* signature = sum_into(signature_, local_signature_, false);
  Value* over_room = builder.CreateICmpSGT(fuel, builder.CreateLoad(word_, room_));
  Instruction* publish = SplitBlockAndInsertIfThen(
      over_room, &ret, false, MDBuilder(context_).createBranchWeights(1, 2000));
  // The call is written as assembly, so that the function sets up no frame for it: the stub
  // aligns the stack itself, and the call steps over the red zone a leaf may keep below rsp.
  auto* type = FunctionType::get(Type::getVoidTy(context_), false);
  const std::string call = std::string("lea -128(%rsp), %rsp\n\tcall ") + kCommitFromAnyStack +
                           "\n\tlea 128(%rsp), %rsp";
  InlineAsm* stub =
      InlineAsm::get(type, call, "~{r11},~{memory},~{dirflag},~{fpsr},~{flags}", true);
  CallInst::Create(type, stub, "", publish);
  return_from(*publish, ret);
  IRBuilder<> at_keep(&ret);
  at_keep.CreateStore(fuel, committed_fuel_);
  at_keep.CreateStore(signature, committed_signature_);
}

// Ends a cold path with a return of its own in place of its jump back to `ret`: a path that
// rejoins would make the function set up its frame for the cold call on every path, while one
// that returns by itself lets the frame set-up move into it.
void Instrumenter::return_from(Instruction& jump, ReturnInst& ret) {
  Instruction* own = ret.clone();
  own->insertBefore(&jump);
  jump.eraseFromParent();
}

// In front of `before`, under deferred commits: what the returns committed goes out, only when
// there is any (between the returns and the next call out of the module there often is none).
// The call is a plain one: what lives across it lives across the call out beside it too.
void Instrumenter::add_publication(Instruction& before) {
  IRBuilder<> builder(&before);
  Value* committed = builder.CreateOr(builder.CreateLoad(word_, committed_fuel_),
                                      builder.CreateLoad(word_, committed_signature_));
  Instruction* publish = SplitBlockAndInsertIfThen(
      builder.CreateICmpNE(committed, ConstantInt::get(word_, 0)), &before, false);
  call_before(*publish, publish_committed_);
}

// A deferred commit with nothing to add stores back the word it loaded; after promotion and
// folding that store writes what is already there.
void Instrumenter::drop_unchanged_stores() {
  for (StoreInst* store : write_backs_) {
    const auto* load = dyn_cast<LoadInst>(store->getValueOperand());
    if (load != nullptr && load->getPointerOperand() == store->getPointerOperand() &&
        load->getNextNode() == store) {
      store->eraseFromParent();
    }
  }
  write_backs_.clear();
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
  FunctionRecord record{function.getName().str(), {}};
  BlockAmounts amounts;
  unsigned index = 0;
  for (BasicBlock& block : function) {
    if (std::uint64_t cost = block_cost(block)) {
      const BlockRecord block_record{index, cost, block_constant(function.getName(), index)};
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

  // The locals and their zero start go first in the entry block, before any update there.
  BasicBlock& entry = function.getEntryBlock();
  IRBuilder<> builder(&entry, entry.begin());
  local_fuel_ = builder.CreateAlloca(word_, nullptr, "vemt.fuel");
  local_signature_ = builder.CreateAlloca(word_, nullptr, "vemt.signature");
  builder.CreateStore(ConstantInt::get(word_, 0), local_fuel_);
  builder.CreateStore(ConstantInt::get(word_, 0), local_signature_);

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
  const bool deferred = CommitChoice == CommitForm::kDeferred;
  const bool defers = deferred && !host_may_call(function);
  const auto commits_inline = [&](const Instruction* point) {
    return (CommitChoice == CommitForm::kInline || defers) && isa<ReturnInst>(point);
  };
  for (Instruction* point : flush_points) {
    if (loop_checks != nullptr && loop_checks->is_marker(*point)) {
      add_flush(
          *loop_checks->expand(*cast<CallInst>(point), {local_fuel_, fuel_, budget_}, commit_));
      continue;
    }
    if (!commits_inline(point)) add_flush(*point);
    if (deferred && may_leave_module(*point)) add_publication(*point);
  }
  if (deferred && !defers) call_before(*builder.GetInsertPoint(), take_room_);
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
    IRBuilder<> before(point);
    CallInst* call = before.CreateCall(commit_);
    call->setDebugLoc(point->getDebugLoc());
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

// The benchmarks' commit counter: before every atomic subtraction from the budget and every
// exchange of the budget and the signature (inline commits and the runtime's own), one relaxed
// increment of `__vemt_commits`. It runs after metering, so the counter costs no fuel.
void count_commits(Module& module) {
  IntegerType* word = Type::getInt64Ty(module.getContext());
  auto* counter = new GlobalVariable(module, word, false, GlobalValue::ExternalLinkage,
                                     ConstantInt::get(word, 0), "__vemt_commits");
  const auto is_budget = [&](const Value* pointer) {
    const auto* global = dyn_cast<GlobalValue>(pointer->stripPointerCasts());
    if (const auto* alias = dyn_cast_or_null<GlobalAlias>(global)) {
      global = dyn_cast<GlobalValue>(alias->getAliasee()->stripPointerCasts());
    }
    return global != nullptr &&
           (global->getName() == "__fuel_remaining" || global->getName() == kBudget);
  };
  const auto is_pair_exchange = [](const Instruction& inst) {
    const auto* call = dyn_cast<CallInst>(&inst);
    const auto* assembly =
        call != nullptr ? dyn_cast<InlineAsm>(call->getCalledOperand()) : nullptr;
    return assembly != nullptr &&
           StringRef(assembly->getAsmString()).contains(std::string("cmpxchg16b ") + kBudget);
  };
  std::vector<Instruction*> charges;
  for (Function& function : module) {
    for (Instruction& inst : instructions(function)) {
      auto* rmw = dyn_cast<AtomicRMWInst>(&inst);
      if ((rmw != nullptr && rmw->getOperation() == AtomicRMWInst::Sub &&
           is_budget(rmw->getPointerOperand())) ||
          is_pair_exchange(inst)) {
        charges.push_back(&inst);
      }
    }
  }
  for (Instruction* charge : charges) {
    IRBuilder<> builder(charge);
    builder.CreateAtomicRMW(AtomicRMWInst::Add, counter, ConstantInt::get(word, 1), MaybeAlign(8),
                            AtomicOrdering::Monotonic);
  }
}

// Functions that run from the initialiser and finaliser tables: loading and unloading the
// module spends no fuel.
SmallPtrSet<const Function*, 8> load_and_unload_glue(const Module& module) {
  SmallPtrSet<const Function*, 8> glue;
  for (const char* table : {"llvm.global_ctors", "llvm.global_dtors"}) {
    const GlobalVariable* list = module.getNamedGlobal(table);
    if (list == nullptr || !list->hasInitializer()) continue;
    const auto* entries = dyn_cast<ConstantArray>(list->getInitializer());
    if (entries == nullptr) continue;
    for (const Use& entry : entries->operands()) {
      const auto* fields = dyn_cast<ConstantStruct>(entry.get());
      if (fields == nullptr) continue;
      if (const auto* function = dyn_cast<Function>(fields->getOperand(1)->stripPointerCasts())) {
        glue.insert(function);
      }
    }
  }
  return glue;
}

// The variables that load-time code writes or hands to the functions it calls: what a refusal
// names, so that the author knows which definitions to change. Unoptimised code keeps each
// variable's initialiser in a local function of its own, so those are read too.
SetVector<const GlobalVariable*> variables_initialised_by(
    const SmallPtrSetImpl<const Function*>& glue) {
  SetVector<const Function*> bodies(glue.begin(), glue.end());
  for (const Function* function : glue) {
    for (const Instruction& inst : instructions(*function)) {
      const auto* call = dyn_cast<CallBase>(&inst);
      const Function* callee = call != nullptr ? call->getCalledFunction() : nullptr;
      if (callee != nullptr && callee->hasLocalLinkage() && !callee->isDeclaration()) {
        bodies.insert(callee);
      }
    }
  }
  SetVector<const GlobalVariable*> variables;
  for (const Function* function : bodies) {
    for (const Instruction& inst : instructions(*function)) {
      for (const Value* operand : inst.operands()) {
        const auto* variable = dyn_cast<GlobalVariable>(operand->stripPointerCasts());
        if (variable == nullptr || variable->isConstant()) continue;
        if (variable->getName() == "__dso_handle") continue;  // the finaliser registration's
        variables.insert(variable);
      }
    }
  }
  return variables;
}

bool is_sanitizer_name(StringRef name) {
  for (const char* prefix : {"__asan_", "__tsan_", "__msan_", "__ubsan_", "__sanitizer_"}) {
    if (name.startswith(prefix)) return true;
  }
  return false;
}

// Loading a module spends no fuel and allocates nothing, so module code may not run at load
// time: a dynamic initialiser (or finaliser) would charge fuel and memory before any call, or,
// unmetered, run code that nothing pays for. Constant initialisation is the way.
// The sanitisers' own constructors (asan.module_ctor, ...) register the module with their
// runtime; they are the build's, not module code, and stay unmetered.
bool refuse_load_time_code(Module& module, const SmallPtrSetImpl<const Function*>& glue) {
  SmallPtrSet<const Function*, 8> module_code;
  for (const Function* function : glue) {
    const StringRef name = function->getName();
    if (!name.contains(".module_ctor") && !name.contains(".module_dtor")) {
      module_code.insert(function);
    }
  }
  if (module_code.empty()) return false;
  // The runtime's own variables (the memory counters of an inlined allocation), a sanitiser's
  // (its options, and the unnamed ones it describes frames with) are not the author's to change.
  SetVector<const GlobalVariable*> authors;
  for (const GlobalVariable* variable : variables_initialised_by(module_code)) {
    const StringRef name = variable->getName();
    if (name.empty() || vemt_metering_pass::is_reserved_name(name) || is_sanitizer_name(name)) {
      continue;
    }
    authors.insert(variable);
  }
  std::string names;
  for (const GlobalVariable* variable : authors) {
    names += names.empty() ? "" : ", ";
    names += "'" + demangle(variable->getName().str()) + "'";
  }
  std::string message =
      "vemt: " + module.getSourceFileName() + ": module code may not run when the module is loaded";
  if (!names.empty()) message += " (it initialises " + names + ")";
  message +=
      ": loading spends no fuel and allocates nothing. Give namespace-scope and static variables "
      "constant initialisers (constexpr or constinit, no heap), or build the values inside the "
      "call";
  if (const std::string advice = vemt_metering_pass::header_advice(authors); !advice.empty()) {
    message += ". " + advice;
  }
  module.getContext().emitError(message);
  return true;
}

// Every skip rule of the pass.
bool should_meter(const Function& function, const SmallPtrSetImpl<const Function*>& glue) {
  if (function.isDeclaration()) return false;                  // no body here
  if (function.hasAvailableExternallyLinkage()) return false;  // the real body is elsewhere
  const StringRef name = function.getName();
  if (name == kCommit || name == kCheckFuel || name == kFuelExhausted ||
      name == kCommitSavingRegisters || name == kPublishCommitted || name == kTakeRoom) {
    return false;  // the runtime's commits
  }
  if (name.startswith(kAtomicRoutinePrefix)) return false;  // runs as often as others make it
  if (glue.contains(&function)) return false;               // a sanitiser's load glue
  return true;
}

void write_block_map(const Module& module, const std::vector<FunctionRecord>& records) {
  if (BlockMapDir.empty()) return;
  std::string file_name = module.getSourceFileName();
  for (char& c : file_name) {
    if (c == '/' || c == '\\') c = '_';
  }
  SmallString<256> path(BlockMapDir.getValue());
  sys::fs::create_directories(path);
  sys::path::append(path, file_name + ".blocks");
  std::error_code error;
  raw_fd_ostream out(path, error, sys::fs::OF_Text);
  if (error) report_fatal_error("vemt-metering cannot write " + path + ": " + error.message());
  // One line per function, then one per metered block: index, cost, constant in hex.
  for (const FunctionRecord& record : records) {
    out << "function " << record.name << '\n';
    for (const BlockRecord& block : record.blocks) {
      out << "  block " << block.index << ' ' << block.cost << ' ';
      out.write_hex(block.constant);
      out << '\n';
    }
  }
}

std::vector<BasicBlock*> blocks_in_order(Function& function) {
  std::vector<BasicBlock*> blocks;
  for (BasicBlock& block : function) blocks.push_back(&block);
  return blocks;
}

// The metered blocks of a record, found among the function's blocks as they were before
// metering added any.
std::vector<vemt_metering_pass::ProfiledBlock> profiled_blocks(
    const std::vector<BasicBlock*>& blocks, const FunctionRecord& record) {
  std::vector<vemt_metering_pass::ProfiledBlock> profiled;
  for (const BlockRecord& block : record.blocks) {
    profiled.push_back({blocks[block.index], block.cost});
  }
  return profiled;
}

struct MeteringPass : PassInfoMixin<MeteringPass> {
  PreservedAnalyses run(Module& module, ModuleAnalysisManager&) {
    const auto glue = load_and_unload_glue(module);
    if (refuse_load_time_code(module, glue)) return PreservedAnalyses::all();
    if (vemt_metering_pass::refuse_naked_functions(module)) return PreservedAnalyses::all();
    std::vector<Function*> targets;
    for (Function& function : module) {
      if (should_meter(function, glue)) targets.push_back(&function);
    }
    std::vector<FunctionRecord> records;
    if (!targets.empty()) {
      Instrumenter instrumenter(module);
      std::optional<LoopFuelChecks> loop_checks;
      if (vemt_metering_pass::loop_fuel_checks_requested()) loop_checks.emplace(module);
      std::optional<vemt_metering_pass::ProfileInstrumenter> profiler;
      if (vemt_metering_pass::profile_mode_requested()) profiler.emplace(module);
      for (Function* function : targets) {
        const std::vector<BasicBlock*> blocks = blocks_in_order(*function);
        records.push_back(
            instrumenter.instrument(*function, loop_checks ? &*loop_checks : nullptr));
        if (profiler) profiler->instrument(*function, profiled_blocks(blocks, records.back()));
      }
      if (profiler) profiler->finish();
    }
    if (CountCommits) count_commits(module);
    write_block_map(module, records);
    return targets.empty() ? PreservedAnalyses::all() : PreservedAnalyses::none();
  }

  // Without this, functions marked optnone (all of them at -O0) would be skipped silently.
  static bool isRequired() { return true; }
};

}  // namespace

// The one exported symbol of the plugin: everything else is hidden.
extern "C" LLVM_ATTRIBUTE_WEAK __attribute__((visibility("default"))) PassPluginLibraryInfo
llvmGetPassPluginInfo() {
  return {
      LLVM_PLUGIN_API_VERSION, kPassName, LLVM_VERSION_STRING, [](PassBuilder& builder) {
        builder.registerPipelineParsingCallback(
            [](StringRef name, ModulePassManager& passes, ArrayRef<PassBuilder::PipelineElement>) {
              if (name == vemt_metering_pass::kAuthorCheckName) {
                passes.addPass(vemt_metering_pass::AuthorCodeCheck());
                return true;
              }
              if (name == vemt_metering_pass::kFaultSitesPassName) {
                passes.addPass(vemt_metering_pass::FaultSitesPass());
                return true;
              }
              if (name != kPassName) return false;
              passes.addPass(MeteringPass());
              return true;
            });
        builder.registerOptimizerLastEPCallback(
            [](ModulePassManager& passes, OptimizationLevel) { passes.addPass(MeteringPass()); });
      }};
}
