// The commit forms the metering pass writes at a return: the inline commit with its 16-byte
// exchange of the budget and the signature, the deferred commit with its cold path, and the
// publication of what deferred commits kept before anything outside the module may look.
#include <string>

#include "instrumenter.hpp"
#include "llvm/IR/BasicBlock.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"

namespace vemt_metering_pass {

using namespace llvm;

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

namespace {

// The assembly of one compare-and-exchange of the budget and the signature, the pair's two
// words side by side (globals.cpp): the words read are in rdx:rax, the words to write in rcx and
// operand 4, which goes into rbx only for the exchange, so that rbx stays the register
// allocator's (a frame's base pointer may live there).
std::string pair_exchange_text() {
  return std::string("mov %rbx, $3\n\tmov $4, %rbx\n\tlock cmpxchg16b ") + kBudget +
         "(%rip)\n\tmov $3, %rbx";
}

}  // namespace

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

// The deferred form of a return's commit: the locals, which hold everything pending on the
// thread (what callers had pending came in with the arguments or was taken back from the pair),
// are taken from what is left of the thread's room, and their constants go into its committed
// signature. Only fuel beyond the room, which is never more than the budget left, leaves the
// path: the amounts then go into the pair instead, and the cold commit publishes what the
// returns committed and the pair, reporting just as a commit at this return would. The room
// counts down and the subtraction is stored before its sign is tested, so that code generation
// makes one subtraction in memory whose flags decide. The cold path first gives the fuel back,
// from a fresh load of the word: reusing the first load would keep it alive past the store,
// and the three would not fold into one.
// The charge is frozen: the optimiser would otherwise move its constant out of the sum and
// subtract twice, which no longer folds into memory.
void Instrumenter::add_deferred_commit(ReturnInst& ret) {
  IRBuilder<> builder(&ret);
  LoadInst* room_left = builder.CreateLoad(word_, room_left_);
  Value* local_fuel = builder.CreateLoad(word_, local_fuel_);
  Value* charged = builder.CreateFreeze(local_fuel);
  updates_.emplace_back(charged);
  auto* left = cast<Instruction>(builder.CreateSub(room_left, charged));
  updates_.emplace_back(left);
  write_backs_.push_back(builder.CreateStore(left, room_left_));
  Value* over_room = builder.CreateICmpSLT(left, ConstantInt::get(word_, 0));
  Instruction* publish = SplitBlockAndInsertIfThen(
      over_room, &ret, false, MDBuilder(context_).createBranchWeights(1, 2000));
  IRBuilder<> at_cold(publish);
  auto* given_back =
      cast<Instruction>(at_cold.CreateAdd(at_cold.CreateLoad(word_, room_left_), local_fuel));
  updates_.emplace_back(given_back);
  write_backs_.push_back(at_cold.CreateStore(given_back, room_left_));
  Value* flushed = at_cold.CreateAdd(at_cold.CreateLoad(word_, fuel_), local_fuel);
  Value* signed_flushed = at_cold.CreateXor(at_cold.CreateLoad(word_, signature_),
                                            at_cold.CreateLoad(word_, local_signature_));
  updates_.emplace_back(flushed);
  updates_.emplace_back(signed_flushed);
  write_backs_.push_back(at_cold.CreateStore(flushed, fuel_));
  write_backs_.push_back(at_cold.CreateStore(signed_flushed, signature_));
  CallInst::Create(cold_commit_stub(context_), "", publish);
  return_from(*publish, ret);
  IRBuilder<> at_keep(&ret);
  LoadInst* signed_so_far = at_keep.CreateLoad(word_, committed_signature_);
  auto* signature = cast<Instruction>(
      at_keep.CreateXor(signed_so_far, at_keep.CreateLoad(word_, local_signature_)));
  updates_.emplace_back(signature);
  write_backs_.push_back(at_keep.CreateStore(signature, committed_signature_));
}

// The call of the cold commit, written as assembly so that the function sets up no frame for
// it: the stub aligns the stack itself, and the call steps over the red zone a leaf may keep
// below rsp.
InlineAsm* Instrumenter::cold_commit_stub(LLVMContext& context) {
  auto* type = FunctionType::get(Type::getVoidTy(context), false);
  const std::string call = std::string("lea -128(%rsp), %rsp\n\tcall ") + kCommitFromAnyStack +
                           "\n\tlea 128(%rsp), %rsp";
  return InlineAsm::get(type, call, "~{r11},~{memory},~{dirflag},~{fpsr},~{flags}", true);
}

// At a return of a function the host may call: to the outside, the locals flushed and the
// commit in full; into module code (the caller named this function), the commit of an internal
// return, since the locals took back at the entry what the caller flushed for the call.
void Instrumenter::add_choosing_commit(ReturnInst& ret, Value* from_module) {
  IRBuilder<> builder(&ret);
  Instruction* outside = SplitBlockAndInsertIfThen(builder.CreateNot(from_module), &ret, false);
  add_flush(*outside);
  call_before(*outside, commit_);
  return_from(*outside, ret);
  add_deferred_commit(ret);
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
// there is any (between the returns and the next call out of the module there often is none):
// some of the room used, or constants committed.
// The call is a plain one: what lives across it lives across the call out beside it too.
void Instrumenter::add_publication(Instruction& before) {
  IRBuilder<> builder(&before);
  Value* used =
      builder.CreateXor(builder.CreateLoad(word_, room_), builder.CreateLoad(word_, room_left_));
  Value* committed = builder.CreateOr(used, builder.CreateLoad(word_, committed_signature_));
  Instruction* publish = SplitBlockAndInsertIfThen(
      builder.CreateICmpNE(committed, ConstantInt::get(word_, 0)), &before, false);
  call_before(*publish, publish_committed_);
}

// A deferred commit with nothing to add stores back the word it loaded; after promotion and
// folding that store writes what is already there (nothing writes the word between the two).
void Instrumenter::drop_unchanged_stores() {
  for (StoreInst* store : write_backs_) {
    const auto* load = dyn_cast<LoadInst>(store->getValueOperand());
    if (load != nullptr && load->getPointerOperand() == store->getPointerOperand()) {
      store->eraseFromParent();
    }
  }
  write_backs_.clear();
}

}  // namespace vemt_metering_pass
