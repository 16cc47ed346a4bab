// The profile mode of the metering pass (see profile_mode.hpp). For `f`, one metered block of
// cost 3 (slot 7 of the unit, function 2 of the unit) that returns:
//
//   %context = call { i64*, i64* } @__vemt_profile_enter(i8* @vemt.profile.unit, i64 2)
//   %node = extractvalue { i64*, i64* } %context, 0     ; the node's first word is its fuel
//   %counts = extractvalue { i64*, i64* } %context, 1   ; this thread's entry counts of the unit
//   ... the node's fuel += 3, %counts[7] += 1 ...
//   call void @__vemt_profile_leave(i64* %node)
//   ret void
//
// A landing pad first makes its own function's node the thread's current one again, since the
// frames an exception unwound through never left theirs.
#include "profile_mode.hpp"

#include "llvm/IR/Constants.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Transforms/Utils/ModuleUtils.h"

using namespace llvm;

namespace vemt_metering_pass {
namespace {

cl::opt<bool> ProfileMode(
    "vemt-profile",
    cl::desc("Also attribute every metered block's cost to its calling context and source line"));

constexpr const char* kEnter = "__vemt_profile_enter";
constexpr const char* kLeave = "__vemt_profile_leave";
constexpr const char* kResume = "__vemt_profile_resume";
// The runtime enumerates the unit records through the linker's start and stop symbols of this
// section, so its name must be a C identifier.
constexpr const char* kUnitSection = "vemt_profile_units";

FunctionCallee runtime_function(Module& module, StringRef name, FunctionType* type) {
  FunctionCallee callee = module.getOrInsertFunction(name, type);
  if (auto* function = dyn_cast<Function>(callee.getCallee())) {
    function->setVisibility(GlobalValue::HiddenVisibility);
    function->addFnAttr(Attribute::NoUnwind);
  }
  return callee;
}

// The first source line of the block's code, or none (line 0).
const DILocation* first_location(const BasicBlock& block) {
  for (const Instruction& inst : block) {
    if (isa<DbgInfoIntrinsic>(inst)) continue;
    if (const DILocation* location = inst.getDebugLoc().get()) {
      if (location->getLine() != 0) return location;
    }
  }
  return nullptr;
}

}  // namespace

bool profile_mode_requested() {
  return ProfileMode;
}

ProfileInstrumenter::ProfileInstrumenter(Module& module)
    : module_(module),
      context_(module.getContext()),
      word_(Type::getInt64Ty(context_)),
      word_pointer_(PointerType::getUnqual(word_)) {
  Type* byte_pointer = Type::getInt8PtrTy(context_);
  // vemt/profile.hpp's VemtProfileUnit: description, its size, slot count, first slot.
  unit_type_ =
      StructType::create(context_, {byte_pointer, word_, word_, word_}, "vemt.profile.unit");
  unit_ = new GlobalVariable(module, unit_type_, /*isConstant=*/false, GlobalValue::PrivateLinkage,
                             nullptr, "vemt.profile.unit");
  auto* context_type = StructType::get(context_, {word_pointer_, word_pointer_});
  enter_ = runtime_function(module, kEnter,
                            FunctionType::get(context_type, {byte_pointer, word_}, false));
  auto* node_function = FunctionType::get(Type::getVoidTy(context_), {word_pointer_}, false);
  leave_ = runtime_function(module, kLeave, node_function);
  resume_ = runtime_function(module, kResume, node_function);
}

void ProfileInstrumenter::add_block_update(IRBuilder<>& builder, Value* node, Value* counts,
                                           std::uint64_t slot, std::uint64_t cost) {
  Value* fuel = builder.CreateLoad(word_, node);
  builder.CreateStore(builder.CreateAdd(fuel, ConstantInt::get(word_, cost)), node);
  Value* count_address = builder.CreateInBoundsGEP(word_, counts, ConstantInt::get(word_, slot));
  Value* count = builder.CreateLoad(word_, count_address);
  builder.CreateStore(builder.CreateAdd(count, ConstantInt::get(word_, 1)), count_address);
}

void ProfileInstrumenter::describe_block(const BasicBlock& block, std::uint64_t slot,
                                         std::uint64_t cost) {
  const DILocation* location = first_location(block);
  description_ += "block\t" + std::to_string(slot) + '\t' + std::to_string(cost) + '\t';
  description_ += std::to_string(location != nullptr ? location->getLine() : 0) + '\t';
  if (location != nullptr) description_ += location->getFilename().str();
  description_ += '\n';
}

void ProfileInstrumenter::instrument(Function& function, const std::vector<ProfiledBlock>& blocks) {
  description_ += "function\t" + function.getName().str() + '\n';
  BasicBlock& entry = function.getEntryBlock();
  IRBuilder<> at_entry(&*entry.getFirstInsertionPt());
  Value* unit = at_entry.CreateBitCast(unit_, Type::getInt8PtrTy(context_));
  Value* context = at_entry.CreateCall(enter_, {unit, ConstantInt::get(word_, functions_++)});
  Value* node = at_entry.CreateExtractValue(context, 0, "vemt.profile.node");
  Value* counts = at_entry.CreateExtractValue(context, 1, "vemt.profile.counts");
  Instruction* after_enter = cast<Instruction>(counts)->getNextNode();

  for (const ProfiledBlock& profiled : blocks) {
    describe_block(*profiled.block, slots_, profiled.cost);
    IRBuilder<> builder(profiled.block == &entry ? after_enter
                                                 : &*profiled.block->getFirstInsertionPt());
    add_block_update(builder, node, counts, slots_++, profiled.cost);
  }

  for (BasicBlock& block : function) {
    if (block.isLandingPad()) {
      IRBuilder<>(&*block.getFirstInsertionPt()).CreateCall(resume_, {node});
    }
    Instruction* terminator = block.getTerminator();
    if (auto* ret = dyn_cast<ReturnInst>(terminator)) {
      CallInst* tail_call = block.getTerminatingMustTailCall();
      IRBuilder<>(tail_call != nullptr ? static_cast<Instruction*>(tail_call) : ret)
          .CreateCall(leave_, {node});
    } else if (isa<ResumeInst>(terminator)) {
      IRBuilder<>(terminator).CreateCall(leave_, {node});
    }
  }
}

void ProfileInstrumenter::finish() {
  Constant* text = ConstantDataArray::getString(context_, description_, /*AddNull=*/false);
  auto* text_global = new GlobalVariable(module_, text->getType(), /*isConstant=*/true,
                                         GlobalValue::PrivateLinkage, text, "vemt.profile.text");
  unit_->setInitializer(ConstantStruct::get(
      unit_type_, {ConstantExpr::getBitCast(text_global, Type::getInt8PtrTy(context_)),
                   ConstantInt::get(word_, description_.size()), ConstantInt::get(word_, slots_),
                   ConstantInt::get(word_, 0)}));
  unit_->setAlignment(Align(8));

  Type* byte_pointer = Type::getInt8PtrTy(context_);
  auto* reference = new GlobalVariable(
      module_, byte_pointer, /*isConstant=*/true, GlobalValue::PrivateLinkage,
      ConstantExpr::getBitCast(unit_, byte_pointer), "vemt.profile.unit.reference");
  reference->setSection(kUnitSection);
  reference->setAlignment(Align(8));
  appendToCompilerUsed(module_, {reference});
}

}  // namespace vemt_metering_pass
