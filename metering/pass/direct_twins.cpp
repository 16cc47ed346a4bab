#include "direct_twins.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/Analysis/ConstantFolding.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Operator.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Transforms/Utils/CallPromotionUtils.h"
#include "llvm/Transforms/Utils/Cloning.h"
#include "pending_arguments.hpp"

namespace vemt_metering_pass {

using namespace llvm;

namespace {

cl::opt<bool> DirectTwinsOption(
    "vemt-direct-twins",
    cl::desc("Under deferred commits, calls through a pointer that can hold only a few functions "
             "of the unit call internal twins of them directly when it holds one"),
    cl::init(true));

// A call compares its pointer with at most this many functions: each compare costs every call
// that matches none of them. Eight compares still cost less than the named call they replace
// (about 40 instructions), and cover a solver's handful of move operators behind one interface.
constexpr unsigned kMaxDirectTargets = 8;
// A twin doubles its function's code; what it saves (about 30 instructions a call) matters
// less the larger the function. A move evaluation of a hundred or two still gains a tenth.
constexpr unsigned kMaxTwinInstructions = 256;

constexpr const char* kTwinSuffix = ".vemt.direct";

using Candidates = SmallVector<Function*, kMaxDirectTargets>;

// Where each vtable of the unit is pointed at: the byte offsets of its address points, from the
// constant addresses into it that the unit's code stores as objects' vtable pointers.
struct Vtable {
  GlobalVariable* global;
  SmallVector<std::uint64_t, 2> address_points;
};

void add_address_points(const Value& user, const DataLayout& layout, Vtable& vtable) {
  const auto* expression = dyn_cast<ConstantExpr>(&user);
  if (expression == nullptr) return;
  if (expression->isCast()) {
    for (const User* next : expression->users()) add_address_points(*next, layout, vtable);
    return;
  }
  const auto* address = dyn_cast<GEPOperator>(expression);
  APInt offset(layout.getIndexTypeSizeInBits(address ? address->getType() : user.getType()), 0);
  if (address != nullptr && address->accumulateConstantOffset(layout, offset) &&
      !offset.isNegative() && !is_contained(vtable.address_points, offset.getZExtValue())) {
    vtable.address_points.push_back(offset.getZExtValue());
  }
}

std::vector<Vtable> vtables_of(Module& module) {
  std::vector<Vtable> vtables;
  for (GlobalVariable& global : module.globals()) {
    if (!global.getName().startswith("_ZTV") || !global.isConstant() ||
        !global.hasDefinitiveInitializer()) {
      continue;
    }
    Vtable vtable{&global, {}};
    for (const User* user : global.users()) {
      add_address_points(*user, module.getDataLayout(), vtable);
    }
    if (!vtable.address_points.empty()) vtables.push_back(std::move(vtable));
  }
  return vtables;
}

// The byte offset of the slot a virtual call loads its target from, when its pointer is loaded
// at a constant offset from a pointer that was itself loaded (the object's vtable pointer).
std::optional<std::uint64_t> slot_offset(const CallBase& call, const DataLayout& layout) {
  const auto* target = dyn_cast<LoadInst>(call.getCalledOperand()->stripPointerCasts());
  if (target == nullptr) return std::nullopt;
  const Value* slot = target->getPointerOperand()->stripPointerCasts();
  APInt offset(layout.getIndexTypeSizeInBits(slot->getType()), 0);
  if (const auto* address = dyn_cast<GEPOperator>(slot)) {
    if (!address->accumulateConstantOffset(layout, offset) || offset.isNegative()) {
      return std::nullopt;
    }
    slot = address->getPointerOperand()->stripPointerCasts();
  }
  if (!isa<LoadInst>(slot)) return std::nullopt;
  return offset.getZExtValue();
}

bool has_block_address(const Function& function) {
  for (const BasicBlock& block : function) {
    if (block.hasAddressTaken()) return true;
  }
  return false;
}

// A function whose body can be copied into a twin that takes its callers' pending amounts.
bool can_have_twin(const Function& function, const SmallPtrSetImpl<const Function*>& metered) {
  return metered.contains(&function) && function.hasAddressTaken() &&
         function.getInstructionCount() <= kMaxTwinInstructions && !has_block_address(function) &&
         body_can_take_pending(function);
}

// Whether `type` can stand where `expected` stands in the same call: the same type, or both
// pointers (whose pointee types say nothing once the unit's types are merged).
bool same_kind(Type* type, Type* expected) {
  return type == expected || (type->isPointerTy() && expected->isPointerTy());
}

// Whether `function` takes and gives what `call` passes and expects, kind for kind. An override
// has its interface's parameters; a function of another interface that fills the same slot
// usually has others (a number where a reference is), which a cast would let through.
bool takes_what_call_passes(const CallBase& call, const Function& function) {
  const FunctionType* passed = call.getFunctionType();
  const FunctionType* taken = function.getFunctionType();
  if (passed->getNumParams() != taken->getNumParams() ||
      !same_kind(taken->getReturnType(), passed->getReturnType())) {
    return false;
  }
  for (unsigned i = 0; i < passed->getNumParams(); ++i) {
    if (!same_kind(taken->getParamType(i), passed->getParamType(i))) return false;
  }
  return true;
}

class CandidateFinder {
 public:
  CandidateFinder(Module& module, const SmallPtrSetImpl<const Function*>& metered)
      : layout_(module.getDataLayout()), metered_(metered), vtables_(vtables_of(module)) {
    for (Function& function : module) {
      if (function.hasAddressTaken() && !function.isDeclaration()) taken_.push_back(&function);
    }
  }

  // The functions of the unit that `call` may reach and that can have twins; empty when there
  // are none or too many to compare with.
  Candidates find(CallBase& call) const {
    Candidates found;
    bool too_many = false;
    const auto add = [&](Function* function) {
      if (function == nullptr || is_contained(found, function)) return;
      if (!can_have_twin(*function, metered_) ||
          function->getCallingConv() != call.getCallingConv() ||
          !takes_what_call_passes(call, *function) || !isLegalToPromote(call, function)) {
        return;
      }
      if (found.size() == kMaxDirectTargets) too_many = true;
      if (!too_many) found.push_back(function);
    };
    if (const std::optional<std::uint64_t> slot = slot_offset(call, layout_)) {
      for (Function* function : in_slot(*slot)) add(function);
    }
    if (found.empty() && !too_many) {
      for (Function* function : taken_) {
        if (function->getFunctionType() == call.getFunctionType()) add(function);
      }
    }
    if (too_many) found.clear();
    return found;
  }

 private:
  // The functions the unit's vtables hold at `slot` bytes past one of their address points.
  SmallVector<Function*, 8> in_slot(std::uint64_t slot) const {
    SmallVector<Function*, 8> functions;
    for (const Vtable& vtable : vtables_) {
      Constant* contents = vtable.global->getInitializer();
      Type* entry = Type::getInt8PtrTy(vtable.global->getContext());
      for (const std::uint64_t point : vtable.address_points) {
        const APInt offset(layout_.getIndexTypeSizeInBits(vtable.global->getType()), point + slot);
        Constant* held = ConstantFoldLoadFromConst(contents, entry, offset, layout_);
        auto* function = held ? dyn_cast<Function>(held->stripPointerCasts()) : nullptr;
        if (function != nullptr && !is_contained(functions, function)) {
          functions.push_back(function);
        }
      }
    }
    return functions;
  }

  const DataLayout& layout_;
  const SmallPtrSetImpl<const Function*>& metered_;
  std::vector<Vtable> vtables_;
  std::vector<Function*> taken_;
};

// A copy of `original` that only the calls made direct reach: internal, right after the
// original in the unit (where code lands follows the order of the functions).
std::string add_twin(Function& original) {
  ValueToValueMapTy map;
  Function* twin = CloneFunction(&original, map);
  twin->setLinkage(GlobalValue::InternalLinkage);
  twin->setVisibility(GlobalValue::DefaultVisibility);
  twin->setDLLStorageClass(GlobalValue::DefaultStorageClass);
  twin->setComdat(nullptr);
  twin->setUnnamedAddr(GlobalValue::UnnamedAddr::Global);
  // Data in front of the code is for callers that reach the function through a pointer (a
  // sanitiser's check of its type); no pointer reaches the twin, and the data, which holds the
  // original's address relative to its own, would point the twin's copy at the original.
  twin->setPrologueData(nullptr);
  twin->setPrefixData(nullptr);
  twin->setName(original.getName() + kTwinSuffix);
  twin->removeFromParent();
  original.getParent()->getFunctionList().insertAfter(original.getIterator(), twin);
  return twin->getName().str();
}

// The calls through a pointer in `function` that a compare could make direct.
SmallVector<CallBase*, 8> calls_through_pointers(Function& function) {
  SmallVector<CallBase*, 8> calls;
  for (Instruction& inst : instructions(function)) {
    auto* call = dyn_cast<CallBase>(&inst);
    if (call != nullptr && call->isIndirectCall() && !isa<CallBrInst>(call) &&
        !call->hasOperandBundles() && !call->isMustTailCall()) {
      calls.push_back(call);
    }
  }
  return calls;
}

}  // namespace

DirectTwins DirectTwins::add(Module& module, std::vector<Function*>& targets) {
  DirectTwins twins;
  twins.module_ = &module;
  if (!DirectTwinsOption) return twins;
  const SmallPtrSet<const Function*, 32> metered(targets.begin(), targets.end());
  const CandidateFinder finder(module, metered);
  std::vector<Function*> added;
  const auto make_direct = [&](CallBase& call) {
    const Candidates candidates = finder.find(call);
    if (candidates.empty()) return;
    for (Function* original : candidates) {
      if (twins.twin_of_.count(original) != 0) continue;
      std::string name = add_twin(*original);
      twins.original_of_[name] = original->getName().str();
      twins.twin_of_[original] = std::move(name);
      added.push_back(module.getFunction(twins.twin_of_[original]));
    }
    twins.originals_of_[&call] = SmallVector<Function*, 4>(candidates.begin(), candidates.end());
  };
  for (Function* function : targets) {
    for (CallBase* call : calls_through_pointers(*function)) make_direct(*call);
  }
  // A twin's body holds its original's calls, which are made direct too, so a twin calls twins
  // (a composite's node evaluating its children). Their candidates are its original's calls',
  // so this adds no twin; the index stays valid if it did.
  for (std::size_t i = 0; i < added.size(); ++i) {
    for (CallBase* call : calls_through_pointers(*added[i])) make_direct(*call);
  }
  targets.insert(targets.end(), added.begin(), added.end());
  return twins;
}

SmallVector<std::pair<Function*, Function*>, 4> DirectTwins::direct_targets(
    const CallBase& call) const {
  SmallVector<std::pair<Function*, Function*>, 4> pairs;
  const auto found = originals_of_.find(&call);
  if (found == originals_of_.end()) return pairs;
  for (Function* original : found->second) {
    pairs.emplace_back(original, module_->getFunction(twin_of_.lookup(original)));
  }
  return pairs;
}

bool DirectTwins::is_twin(const Function& function) const {
  return function.hasLocalLinkage() && original_of_.count(function.getName()) != 0;
}

StringRef DirectTwins::metering_name(const Function& function) const {
  if (!is_twin(function)) return function.getName();
  return original_of_.find(function.getName())->second;
}

}  // namespace vemt_metering_pass
