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
// promotion). A call of an internal function that only direct calls reach hands them over in
// two trailing arguments (pending_arguments.cpp), which the callee's locals start from. Before
// every other call and invoke, and before every return and resume, they are flushed into the
// thread-local pair: the only points where the amounts can be observed (by a callee's commit,
// this function's commit, or the next commit after an unwind). The fuel and signature this
// yields are the ones a thread-local update in every block would yield. A loop that calls
// nothing keeps its add and xor in registers. For `f`, one block of cost 3 that calls `g`, a
// function the host may call, and returns:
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
// Under deferred commits, a call through a pointer that can hold only a few functions of the unit
// (a virtual call whose slot the unit's vtables fill, a pointer type that only a few functions
// whose address is taken have) first compares the pointer with each and, on a match, calls an
// internal twin of that function directly, which takes the amounts in arguments
// (direct_twins.cpp). A twin is metered under its original's name: the same costs and constants.
//
// The example shows the constant as an immediate, as `-vemt-constants=immediate` leaves it; by
// default each XOR reads its constant from a read-only copy (see signature_constant in
// instrumenter.cpp).
//
// By default a plain return's commit is written inline (add_inline_commit in commit_forms.cpp):
// the flush and the commit's fast path in one, with a call only for the exhaustion report;
// `-vemt-commit=call` calls `__commit_tls` as in the example above.
//
// `-vemt-commit=deferred` (add_deferred_commit, commit_forms.cpp) keeps the shared globals out of
// internal returns. The thread's meters are one block (vemt_metering::ThreadMeters): the pair,
// what is left of the thread's room, the signature that returns committed, and the room, never
// more than the budget left. The locals then always hold everything pending on the thread: what
// a flush put into the pair comes back into them after the call, in landing pads, and at the
// entry of a function that such amounts can reach. A return of a function the host cannot call
// takes its fuel from what is left of the room and publishes nothing while that stays at zero
// or above; for an internal `f` of one block of cost 3 that returns:
//
//   %f0 = add i64 %vemt.pending.fuel, 3                     ; what the caller handed over
//   %s0 = xor i64 %vemt.pending.signature, 6103773935369494677
//   %left = load i64, i64* <room left>
//   %l0 = sub i64 %left, %f0                                ; one subtraction in memory
//   store i64 %l0, i64* <room left>
//   %over = icmp slt i64 %l0, 0
//   br i1 %over, label %cold, label %keep                   ; weighted: almost never taken
//   cold:
//     ...                                                   ; %f0 back into the room, and
//     ...                                                   ; %f0 and %s0 into the pair
//     call void asm "... call __vemt_commit_from_any_stack ..."  ; commits as this return would
//     ret void
//   keep:
//     ...                                                   ; %s0 into the committed signature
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
#include <optional>
#include <string>
#include <vector>

#include "author_code_check.hpp"
#include "direct_twins.hpp"
#include "fault_sites.hpp"
#include "instrumenter.hpp"
#include "llvm/ADT/SetVector.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/raw_ostream.h"
#include "loop_fuel_checks.hpp"
#include "pending_arguments.hpp"
#include "profile_mode.hpp"
#include "runtime_names.hpp"

using namespace llvm;
using namespace vemt_metering_pass;

#define DEBUG_TYPE "vemt-metering"

namespace {

constexpr const char* kPassName = DEBUG_TYPE;

cl::opt<bool> CountCommits(
    "vemt-count-commits",
    cl::desc("Count every subtraction from the budget in the exported counter __vemt_commits "
             "(benchmark builds: how many commits reach the shared globals)"),
    cl::init(false));

cl::opt<std::string> BlockMapDir(
    "vemt-block-map-dir",
    cl::desc("Directory where the metering pass writes one block map per translation unit"),
    cl::value_desc("directory"));

// The benchmarks' commit counter: before every atomic subtraction from the budget, every
// exchange of the budget and the signature (inline commits and the runtime's own) and every store
// of the budget (the runtime's form for a process of one thread), one relaxed increment of
// `__vemt_commits`. It runs after metering, so the counter costs no fuel.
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
      auto* store = dyn_cast<StoreInst>(&inst);
      if ((rmw != nullptr && rmw->getOperation() == AtomicRMWInst::Sub &&
           is_budget(rmw->getPointerOperand())) ||
          (store != nullptr && store->isAtomic() && is_budget(store->getPointerOperand())) ||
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
      PendingTakers takers;
      vemt_metering_pass::DirectTwins twins;
      if (vemt_metering_pass::pending_arguments_requested()) {
        // A twin takes its callers' amounts in arguments and commits as internal functions do;
        // a profile's map names each block once.
        if (vemt_metering_pass::deferred_commits_requested() &&
            !vemt_metering_pass::profile_mode_requested()) {
          twins = vemt_metering_pass::DirectTwins::add(module, targets);
        }
        takers = vemt_metering_pass::add_pending_parameters(targets);
      }
      const Instrumenter::MeteredFunctions metered(targets.begin(), targets.end());
      Instrumenter instrumenter(module, metered, takers, twins);
      std::optional<LoopFuelChecks> loop_checks;
      if (vemt_metering_pass::loop_fuel_checks_requested()) loop_checks.emplace(module);
      std::optional<vemt_metering_pass::ProfileInstrumenter> profiler;
      if (vemt_metering_pass::profile_mode_requested()) profiler.emplace(module);
      for (Function* function : targets) {
        const std::vector<BasicBlock*> blocks = blocks_in_order(*function);
        FunctionRecord record =
            instrumenter.instrument(*function, loop_checks ? &*loop_checks : nullptr);
        if (twins.is_twin(*function)) continue;  // its original's blocks, listed once
        records.push_back(std::move(record));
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
