// The metering of one function at a time: block costs and constants, the updates of the local
// accumulators, their flushes, and the commit at every return in the form the pass was asked for.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "direct_twins.hpp"
#include "llvm/IR/CallingConv.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/ValueHandle.h"
#include "loop_fuel_checks.hpp"
#include "pending_arguments.hpp"
#include "runtime_names.hpp"
#include "update_placement.hpp"

namespace vemt_metering_pass {

struct BlockRecord {
  unsigned index;
  std::uint64_t cost;
  std::uint64_t constant;
};

struct FunctionRecord {
  std::string name;
  std::vector<BlockRecord> blocks;
};

// Whether returns of internal functions keep their amounts on the thread (`-vemt-commit=deferred`).
bool deferred_commits_requested();

class Instrumenter {
 public:
  using MeteredFunctions = llvm::SmallPtrSet<const llvm::Function*, 32>;

  // `metered` are the functions that the pass meters, `takers` those of them that take their
  // callers' pending amounts in arguments, `twins` the calls through pointers made direct.
  Instrumenter(llvm::Module& module, const MeteredFunctions& metered, const PendingTakers& takers,
               const DirectTwins& twins);

  FunctionRecord instrument(llvm::Function& function, LoopFuelChecks* loop_checks);

 private:
  static llvm::GlobalVariable* thread_meters(llvm::Module& module);
  llvm::Constant* meter_word(MeterWord word) const;
  static llvm::FunctionCallee commit_function(
      llvm::Module& module, llvm::StringRef name,
      llvm::CallingConv::ID convention = llvm::CallingConv::C);
  static llvm::Constant* module_global(llvm::Module& module, llvm::StringRef name);
  llvm::CallInst* call_before(llvm::Instruction& point, llvm::FunctionCallee callee);

  llvm::Value* signature_constant(llvm::IRBuilder<>& builder, std::uint64_t constant);
  void add_update(llvm::IRBuilder<>& builder, const UpdateSite& site);
  void add_flush(llvm::Instruction& before);
  void hand_over(llvm::CallBase& call);
  void add_direct_calls(llvm::CallBase& call);
  void take_pending(llvm::Instruction& before);
  void take_pending_after(llvm::CallBase& call, llvm::Value* outside);
  bool takes_pending(const llvm::CallBase& call) const;
  bool checks_its_caller(const llvm::Function& callee) const;
  bool hands_over_at(const std::vector<llvm::Instruction*>& flush_points) const;
  void take_pending_in_pads(llvm::Function& function);
  void start_locals(llvm::Function& function, bool takes_pending_here);
  void add_inline_commit(llvm::ReturnInst& ret);
  llvm::Value* add_charge(llvm::IRBuilder<>& builder, llvm::Value* fuel, llvm::Value* signature);
  void add_deferred_commit(llvm::ReturnInst& ret);
  void add_choosing_commit(llvm::ReturnInst& ret, llvm::Value* from_module);
  llvm::Value* add_caller_check(llvm::Function& function, llvm::Instruction& first);
  void name_callee(llvm::CallBase& call);
  llvm::Value* add_publication_outside(llvm::CallBase& call);
  static llvm::Function* code_bound(llvm::Module& module, llvm::StringRef name, bool first);
  static llvm::InlineAsm* cold_commit_stub(llvm::LLVMContext& context);
  static void return_from(llvm::Instruction& jump, llvm::ReturnInst& ret);
  void add_publication(llvm::Instruction& before);
  void drop_unchanged_stores();
  void fold_updates(const llvm::DataLayout& layout);
  void drop_zero_flushes();

  llvm::LLVMContext& context_;
  llvm::IntegerType* word_;
  llvm::GlobalVariable* meters_;
  llvm::Constant* fuel_;
  llvm::Constant* signature_;
  llvm::Constant* room_left_;
  llvm::Constant* committed_signature_;
  llvm::Constant* room_;
  llvm::Constant* called_;
  llvm::FunctionCallee commit_;
  llvm::FunctionCallee fuel_exhausted_;
  llvm::FunctionCallee publish_committed_;
  llvm::FunctionCallee take_room_;
  llvm::Constant* budget_;
  llvm::Constant* total_signature_;
  llvm::Function* code_begin_;
  llvm::Function* code_end_;
  const MeteredFunctions& metered_;
  const PendingTakers& takers_;
  const DirectTwins& twins_;
  // The read-only copy of each signature constant, one per distinct value in the module.
  std::map<std::uint64_t, llvm::GlobalVariable*> constants_;
  llvm::AllocaInst* local_fuel_ = nullptr;
  llvm::AllocaInst* local_signature_ = nullptr;
  // The add/xor of each block update and of each flush, simplified after promotion.
  std::vector<llvm::WeakTrackingVH> updates_;
  std::vector<llvm::BinaryOperator*> flushes_;
  // The stores of a deferred commit that write back its thread-local word.
  std::vector<llvm::StoreInst*> write_backs_;
};

}  // namespace vemt_metering_pass
