/*
 * Walks every function for direct calls of a throw helper, picks for each the innermost inlined
 * frame outside the library headers, and only then edits the module. The edit is one store in
 * front of each such call, of a pointer to a constant record that calls at the same location
 * share. A module without the thread-local variable, or without a call that has such a frame, is
 * left as it was.
 */
#include "fault_sites.hpp"

#include <string>
#include <vector>

#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"

namespace vemt_metering_pass {
namespace {

using namespace llvm;

// The thread-local pointer the module's throw helpers read (module_std/src/fault_site.hpp).
constexpr StringRef kFaultSiteVariable = "__vemt_fault_site";
// The prelude's route for the library's header-inline throws.
constexpr StringRef kLibraryFault = "__vemt_library_fault";

// std::__throw_logic_error and its siblings, as mangled names: _ZSt<length>__throw_...
bool is_throw_helper(StringRef name) {
  if (name == kLibraryFault) return true;
  // For `_ZSt20__throw_out_of_rangePKc`, consume_front leaves `20__throw_out_of_rangePKc`, the
  // digits are `20`, and what follows them starts with `__throw_`. The number itself is not
  // compared with the name's length.
  if (!name.consume_front("_ZSt")) return false;
  const StringRef digits = name.take_while([](char c) { return c >= '0' && c <= '9'; });
  return !digits.empty() && name.drop_front(digits.size()).startswith("__throw_");
}

// The standard library's headers, where the frames between a helper and its caller come from.
bool in_standard_library(const DILocation& location) {
  const std::string path = (location.getDirectory() + "/" + location.getFilename()).str();
  return StringRef(path).contains("/include/c++/");
}

// The nearest frame of the call's inline chain that is module code, or null.
const DILocation* author_frame(const CallBase& call) {
  // Goes from the innermost frame outwards through the call sites it was inlined at. A call
  // without a debug location starts at null and yields null.
  for (const DILocation* frame = call.getDebugLoc().get(); frame != nullptr;
       frame = frame->getInlinedAt()) {
    if (!in_standard_library(*frame)) return frame;
  }
  return nullptr;
}

// A private constant {file, line, column} for `frame`, one per distinct location.
class SiteRecords {
 public:
  explicit SiteRecords(Module& module)
      : module_(module),
        type_(StructType::get(module.getContext(), {Type::getInt8PtrTy(module.getContext()),
                                                    Type::getInt32Ty(module.getContext()),
                                                    Type::getInt32Ty(module.getContext())})) {}

  Constant* record(const DILocation& frame) {
    // The key leaves out the directory, as the record does, so equal keys always mean equal
    // contents.
    const std::string key =
        (frame.getFilename() + ":" + Twine(frame.getLine()) + ":" + Twine(frame.getColumn())).str();
    // A reference to the map's slot, null when the key is new: assigning `site` below is what
    // caches the record.
    GlobalVariable*& site = sites_[key];
    if (site == nullptr) {
      LLVMContext& context = module_.getContext();
      IRBuilder<> builder(context);
      Constant* file = ConstantDataArray::getString(context, frame.getFilename());
      auto* file_text = new GlobalVariable(module_, file->getType(), true,
                                           GlobalValue::PrivateLinkage, file, "vemt.fault.file");
      file_text->setUnnamedAddr(GlobalValue::UnnamedAddr::Global);
      Constant* fields[] = {ConstantExpr::getPointerCast(file_text, type_->getElementType(0)),
                            builder.getInt32(frame.getLine()), builder.getInt32(frame.getColumn())};
      site = new GlobalVariable(module_, type_, true, GlobalValue::PrivateLinkage,
                                ConstantStruct::get(type_, fields), "vemt.fault.site");
    }
    return site;
  }

 private:
  Module& module_;
  StructType* type_;
  StringMap<GlobalVariable*> sites_;
};

}  // namespace

PreservedAnalyses FaultSitesPass::run(Module& module, ModuleAnalysisManager&) {
  // The `true` also finds a variable with local linkage.
  GlobalVariable* variable = module.getGlobalVariable(kFaultSiteVariable, true);
  if (variable == nullptr) return PreservedAnalyses::all();

  std::vector<std::pair<CallBase*, const DILocation*>> calls;
  for (Function& function : module) {
    for (BasicBlock& block : function) {
      for (Instruction& instruction : block) {
        auto* call = dyn_cast<CallBase>(&instruction);
        if (call == nullptr) continue;
        const Function* callee = call->getCalledFunction();
        if (callee == nullptr || !is_throw_helper(callee->getName())) continue;
        // A call with no frame outside the library gets no store, so the variable keeps what it
        // held.
        if (const DILocation* frame = author_frame(*call)) calls.emplace_back(call, frame);
      }
    }
  }
  if (calls.empty()) return PreservedAnalyses::all();

  SiteRecords records(module);
  for (const auto& [call, frame] : calls) {
    // Built on the call, the builder gives the store the call's debug location too.
    IRBuilder<> builder(call);
    // The cast turns the record's struct pointer into the pointer type the variable was declared
    // with, which the store requires.
    builder.CreateStore(
        ConstantExpr::getPointerCast(records.record(*frame), variable->getValueType()), variable);
  }
  return PreservedAnalyses::none();
}

}  // namespace vemt_metering_pass
