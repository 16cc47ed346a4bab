// The profile mode of the metering pass: with -vemt-profile, every metered block also counts its
// entries in the node of the calling-context tree that the running call sits in, so that a host
// can attribute the module's fuel to functions, stacks and source lines.
//
// It sees the blocks and costs the metering decided on before metering changed the function,
// and attributes per block entry whatever the placement of the fuel updates: the fuel it
// attributes adds up to the fuel the metering charges.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "llvm/IR/BasicBlock.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Module.h"

namespace vemt_metering_pass {

// Whether the pass runs in profile mode (the -vemt-profile option).
bool profile_mode_requested();

struct ProfiledBlock {
  llvm::BasicBlock* block;
  std::uint64_t cost;
};

// Adds the profile code to the functions of one translation unit, then its unit record.
class ProfileInstrumenter {
 public:
  explicit ProfileInstrumenter(llvm::Module& module);

  // `blocks` are the function's metered blocks with their costs, in the function's order.
  void instrument(llvm::Function& function, const std::vector<ProfiledBlock>& blocks);
  // Emits the unit record (the description of every function and block) into the section the
  // profile runtime enumerates.
  void finish();

 private:
  void add_block_update(llvm::IRBuilder<>& builder, llvm::Value* counts, std::uint64_t slot);
  void describe_block(const llvm::BasicBlock& block, std::uint64_t slot, std::uint64_t cost);

  llvm::Module& module_;
  llvm::LLVMContext& context_;
  llvm::IntegerType* word_;
  llvm::PointerType* word_pointer_;
  llvm::StructType* unit_type_;
  llvm::GlobalVariable* unit_;
  llvm::FunctionCallee enter_;
  llvm::FunctionCallee leave_;
  llvm::FunctionCallee resume_;
  std::uint64_t functions_ = 0;
  std::uint64_t max_slots_ = 0;
  std::string description_;
};

}  // namespace vemt_metering_pass
