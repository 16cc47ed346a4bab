// The profile mode of the metering pass (see profile_mode.hpp). For `f`, function 2 of its
// unit, with one metered block (its slot 0) that returns:
//
//   %counts = call i64* @__vemt_profile_enter(i8* @vemt.profile.unit, i64 2, i64 1)
//   %entries = load i64, i64* %counts                  ; the context's count of slot 0
//   %more = add i64 %entries, 1
//   store i64 %more, i64* %counts
//   call void @__vemt_profile_leave(i64* %counts)
//   ret void
//
// `__vemt_profile_enter` finds (or makes) the calling context of `f` under the thread's current
// one and returns its entry counts, one per metered block of `f`. The host multiplies the counts
// by the costs of the unit's description, which also names each block's first source line and
// the functions inlined there, so fuel can be shown per source-level stack.
//
// A landing pad first makes its own function's context the thread's current one again, since
// the frames an exception unwound through never left theirs.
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
    cl::desc("Also count every metered block's entries per calling context, for a profile"));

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

// The first source location of the block's code, or none.
const DILocation* first_location(const BasicBlock& block) {
  for (const Instruction& inst : block) {
    if (isa<DbgInfoIntrinsic>(inst)) continue;
    if (const DILocation* location = inst.getDebugLoc().get()) {
      if (location->getLine() != 0) return location;
    }
  }
  return nullptr;
}

StringRef subprogram_name(const DILocation& location) {
  const DISubprogram* subprogram = location.getScope()->getSubprogram();
  if (subprogram == nullptr) return "";
  return subprogram->getLinkageName().empty() ? subprogram->getName()
                                              : subprogram->getLinkageName();
}

// The functions inlined at `location`, outermost first: the code there is theirs, called from
// the function the block is in.
std::vector<StringRef> inlined_functions(const DILocation* location) {
  std::vector<StringRef> chain;
  for (; location != nullptr && location->getInlinedAt() != nullptr;
       location = location->getInlinedAt()) {
    chain.push_back(subprogram_name(*location));
  }
  return {chain.rbegin(), chain.rend()};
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
  // vemt/profile.hpp's VemtProfileUnit: description, its size, the most slots of a function.
  unit_type_ = StructType::create(context_, {byte_pointer, word_, word_}, "vemt.profile.unit");
  unit_ = new GlobalVariable(module, unit_type_, /*isConstant=*/true, GlobalValue::PrivateLinkage,
                             nullptr, "vemt.profile.unit");
  enter_ = runtime_function(module, kEnter,
                            FunctionType::get(word_pointer_, {byte_pointer, word_, word_}, false));
  auto* context_function = FunctionType::get(Type::getVoidTy(context_), {word_pointer_}, false);
  leave_ = runtime_function(module, kLeave, context_function);
  resume_ = runtime_function(module, kResume, context_function);
}

void ProfileInstrumenter::add_block_update(IRBuilder<>& builder, Value* counts,
                                           std::uint64_t slot) {
  Value* address = builder.CreateInBoundsGEP(word_, counts, ConstantInt::get(word_, slot));
  Value* entries = builder.CreateLoad(word_, address);
  builder.CreateStore(builder.CreateAdd(entries, ConstantInt::get(word_, 1)), address);
}

void ProfileInstrumenter::describe_block(const BasicBlock& block, std::uint64_t slot,
                                         std::uint64_t cost) {
  const DILocation* location = first_location(block);
  const std::vector<StringRef> inlined = inlined_functions(location);
  description_ += "block\t" + std::to_string(slot) + '\t' + std::to_string(cost) + '\t' +
                  std::to_string(location != nullptr ? location->getLine() : 0) + '\t' +
                  std::to_string(inlined.size()) + '\t';
  for (StringRef name : inlined) description_ += name.str() + '\t';
  if (location != nullptr) description_ += location->getFilename().str();
  description_ += '\n';
}

void ProfileInstrumenter::instrument(Function& function, const std::vector<ProfiledBlock>& blocks) {
  description_ += "function\t" + function.getName().str() + '\n';
  max_slots_ = std::max<std::uint64_t>(max_slots_, blocks.size());
  BasicBlock& entry = function.getEntryBlock();
  IRBuilder<> at_entry(&*entry.getFirstInsertionPt());
  Value* unit = at_entry.CreateBitCast(unit_, Type::getInt8PtrTy(context_));
  auto* counts = at_entry.CreateCall(
      enter_, {unit, ConstantInt::get(word_, functions_++), ConstantInt::get(word_, blocks.size())},
      "vemt.profile.counts");

  for (std::uint64_t slot = 0; slot < blocks.size(); ++slot) {
    const ProfiledBlock& profiled = blocks[slot];
    describe_block(*profiled.block, slot, profiled.cost);
    IRBuilder<> builder(profiled.block == &entry ? counts->getNextNode()
                                                 : &*profiled.block->getFirstInsertionPt());
    add_block_update(builder, counts, slot);
  }

  for (BasicBlock& block : function) {
    if (block.isLandingPad()) {
      IRBuilder<>(&*block.getFirstInsertionPt()).CreateCall(resume_, {counts});
    }
    Instruction* terminator = block.getTerminator();
    if (auto* ret = dyn_cast<ReturnInst>(terminator)) {
      CallInst* tail_call = block.getTerminatingMustTailCall();
      IRBuilder<>(tail_call != nullptr ? static_cast<Instruction*>(tail_call) : ret)
          .CreateCall(leave_, {counts});
    } else if (isa<ResumeInst>(terminator)) {
      IRBuilder<>(terminator).CreateCall(leave_, {counts});
    }
  }
}

void ProfileInstrumenter::finish() {
  Constant* text = ConstantDataArray::getString(context_, description_, /*AddNull=*/false);
  auto* text_global = new GlobalVariable(module_, text->getType(), /*isConstant=*/true,
                                         GlobalValue::PrivateLinkage, text, "vemt.profile.text");
  unit_->setInitializer(ConstantStruct::get(
      unit_type_,
      {ConstantExpr::getBitCast(text_global, Type::getInt8PtrTy(context_)),
       ConstantInt::get(word_, description_.size()), ConstantInt::get(word_, max_slots_)}));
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
