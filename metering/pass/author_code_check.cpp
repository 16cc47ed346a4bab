// The module author's code is checked on its own, before llvm-link joins it with the runtime and
// the libraries: there every definition and every use of a meter is the author's, whereas in
// the joined unit the runtime's accounting is inlined into author functions and the runtime's
// own routines stand beside them under the names the pass skips.
#include "author_code_check.hpp"

#include <string>
#include <vector>

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/GlobalIFunc.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Intrinsics.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Operator.h"

using namespace llvm;

namespace vemt_metering_pass {
namespace {

// The budget and the signature, the line that holds them both, and where each thread gathers
// them: only the pass's updates and the runtime's commit may touch them.
constexpr const char* kFuelAndSignature[] = {"__fuel_remaining",
                                             "__vemt_meter_line",
                                             "__runtime_signature",
                                             "__vemt_module_fuel_remaining",
                                             "__vemt_module_runtime_signature",
                                             "__thread_local_fuel_used",
                                             "__thread_local_runtime_signature",
                                             "__vemt_thread_meters"};
// The memory counters and the line that holds them, which the accounting inlined into module
// code updates atomically.
constexpr const char* kMemoryCounters[] = {"__curr_memory_usage", "__total_memory_usage",
                                           "__max_memory_usage", "__vemt_memory_line"};
// The accounting's peak update, which takes the peak counter's address.
constexpr const char* kAtomicMax = "__vemt_atomic_max";
// The runtime's unmetered routines that charge, flush and report: called by the pass's own
// code only. A charge of a negative amount would give fuel back, and a report would end the
// call as exhausted without spending the budget.
constexpr const char* kChargingRoutines[] = {"__check_fuel",
                                             "__commit_tls",
                                             "__vemt_fuel_exhausted",
                                             "__vemt_commit_saving_registers",
                                             "__vemt_commit_from_any_stack",
                                             "__vemt_publish_committed",
                                             "__vemt_take_room"};

// The loader runs the entries of these sections when it loads or unloads the file.
constexpr const char* kLoaderTables[] = {".init_array", ".preinit_array", ".fini_array", ".ctors",
                                         ".dtors",      ".init",          ".fini"};

// A name as the object file has it: an assembler label given in source (`asm("name")`) comes
// with a leading \1.
StringRef object_name(const GlobalValue& value) {
  StringRef name = value.getName();
  if (name.startswith("\1")) name = name.drop_front();
  return name;
}

std::string shown(const GlobalValue& value) {
  return "'" + demangle(object_name(value).str()) + "'";
}

// A function's name and, with debug information, where the author defined it.
std::string shown(const Function& function) {
  std::string text = "'" + demangle(object_name(function).str()) + "'";
  if (const DISubprogram* definition = function.getSubprogram()) {
    text +=
        " (" + definition->getFilename().str() + ":" + std::to_string(definition->getLine()) + ")";
  }
  return text;
}

bool is_one_of(StringRef name, ArrayRef<const char*> names) {
  for (const char* candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

bool is_blank(StringRef text) {
  return text.find_first_not_of(" \t\n\r;") == StringRef::npos;
}

class Refusals {
 public:
  void add(std::string line) { lines_.push_back(std::move(line)); }

  // One error for all of them: the first error ends the compiler.
  bool report(Module& module) const {
    if (lines_.empty()) return false;
    std::string message = "vemt: module code may not escape metering; the build refuses:";
    for (const std::string& line : lines_) message += "\n  " + line;
    module.getContext().emitError(message);
    return true;
  }

 private:
  std::vector<std::string> lines_;
};

std::string naked_refusal(const Function& function) {
  return "function " + shown(function) +
         " is naked: its body is assembly, which is not metered; write it in C++";
}

void check_assembly(Module& module, Refusals& refusals) {
  if (!is_blank(module.getModuleInlineAsm())) {
    refusals.add(
        "file-scope assembly (asm(...) outside a function): code and data written in "
        "assembly are not metered; write them in C++");
  }
  for (Function& function : module) {
    if (function.hasFnAttribute(Attribute::Naked)) {
      refusals.add(naked_refusal(function));
      continue;  // its body is assembly anyway
    }
    SmallPtrSet<const Function*, 1> reported;
    for (Instruction& inst : instructions(function)) {
      const auto* call = dyn_cast<CallBase>(&inst);
      if (call == nullptr || !call->isInlineAsm()) continue;
      // An empty template runs no instruction: it only keeps a value in a register (an
      // optimisation barrier), which metering does not need to see.
      if (is_blank(cast<InlineAsm>(call->getCalledOperand())->getAsmString())) continue;
      if (reported.insert(&function).second) {
        refusals.add("function " + shown(function) +
                     " contains inline assembly: its instructions are not metered; write them "
                     "in C++ (an empty asm statement as an optimisation barrier is allowed)");
      }
    }
  }
  for (GlobalIFunc& ifunc : module.ifuncs()) {
    refusals.add("function " + shown(ifunc) +
                 " is an indirect function: its resolver runs unmetered when the module is "
                 "loaded; call one plain function and choose inside it");
  }
}

// Whether `call` leaves its function by a jump the pass does not see: __builtin_longjmp and
// __builtin_eh_return leave no call to flush before, so the jumping function's pending
// updates would be lost, and __builtin_setjmp is the landing point of such a jump.
bool is_hidden_jump(const CallBase& call) {
  switch (call.getIntrinsicID()) {
    case Intrinsic::eh_sjlj_setjmp:
    case Intrinsic::eh_sjlj_longjmp:
    case Intrinsic::eh_return_i32:
    case Intrinsic::eh_return_i64:
      return true;
    default:
      return false;
  }
}

void check_jumps(Module& module, Refusals& refusals) {
  for (Function& function : module) {
    for (Instruction& inst : instructions(function)) {
      const auto* call = dyn_cast<CallBase>(&inst);
      if (call == nullptr || !is_hidden_jump(*call)) continue;
      refusals.add("function " + shown(function) +
                   " uses __builtin_setjmp, __builtin_longjmp or __builtin_eh_return: a jump "
                   "out of a function skips the metering of the work it did; throw and catch "
                   "an exception instead");
      break;
    }
  }
}

// Intrinsics that read the processor's clocks, counters or random source: a value that differs
// from run to run, so that the same call would not spend the same fuel twice.
constexpr const char* kUnrepeatableIntrinsics[] = {"llvm.readcyclecounter", "llvm.x86.rdtsc",
                                                   "llvm.x86.rdpmc",        "llvm.x86.rdpid",
                                                   "llvm.x86.rdrand",       "llvm.x86.rdseed"};

bool reads_unrepeatable_value(const CallBase& call) {
  const Function* callee = call.getCalledFunction();
  if (callee == nullptr || !callee->isIntrinsic()) return false;
  for (const char* prefix : kUnrepeatableIntrinsics) {
    if (callee->getName().startswith(prefix)) return true;
  }
  return false;
}

void check_unrepeatable_values(Module& module, Refusals& refusals) {
  for (Function& function : module) {
    for (Instruction& inst : instructions(function)) {
      const auto* call = dyn_cast<CallBase>(&inst);
      if (call == nullptr || !reads_unrepeatable_value(*call)) continue;
      refusals.add("function " + shown(function) +
                   " reads the processor's cycle counter or random source: the value differs "
                   "from run to run, and so would the fuel and signature of the same call; "
                   "draw randomness from the challenge's seed");
      break;
    }
  }
}

void check_sections(Module& module, Refusals& refusals) {
  for (GlobalObject& object : module.global_objects()) {
    if (!object.hasSection()) continue;
    const StringRef section = object.getSection();
    for (const char* table : kLoaderTables) {
      if (section == table || section.startswith(std::string(table) + ".")) {
        refusals.add(shown(object) + " is placed in section '" + section.str() +
                     "', whose entries the loader runs unmetered when the module is loaded or "
                     "unloaded; call the code from the solver instead");
      }
    }
  }
}

void check_reserved_definitions(Module& module, Refusals& refusals) {
  for (GlobalValue& value : module.global_values()) {
    if (value.isDeclaration() || !is_reserved_name(object_name(value))) continue;
    const bool is_function = isa<Function>(value) || isa<GlobalIFunc>(value);
    const std::string named = isa<Function>(value) ? shown(cast<Function>(value)) : shown(value);
    refusals.add(std::string(is_function ? "function " : "variable ") + named +
                 " has a name reserved for the metering runtime, which the pass leaves "
                 "unmetered or the host reads as a meter; rename it");
  }
}

// Whether `user` uses the meter `meter` (reached through `pointer`) in a way module code may:
// reading it, or, for a memory counter, the accounting's atomic addition, subtraction and peak
// update.
bool allowed_use(const User& user, const Value& pointer, bool memory_counter) {
  if (const auto* load = dyn_cast<LoadInst>(&user)) return load->getPointerOperand() == &pointer;
  if (!memory_counter) return false;
  if (const auto* update = dyn_cast<AtomicRMWInst>(&user)) {
    return update->getPointerOperand() == &pointer &&
           (update->getOperation() == AtomicRMWInst::Add ||
            update->getOperation() == AtomicRMWInst::Sub);
  }
  if (const auto* call = dyn_cast<CallBase>(&user)) {
    const Function* callee = call->getCalledFunction();
    return callee != nullptr && object_name(*callee) == kAtomicMax &&
           call->getArgOperand(0) == &pointer;
  }
  return false;
}

// Whether the unit was compiled with a sanitizer. A sanitizer's instrumentation checks the
// address of every access it sees, the meters' too: AddressSanitizer turns the address into a
// number to find its shadow bytes, ThreadSanitizer hands it to its own routine beside each access
// (or in place of an atomic one). Those uses are the sanitizer's, not the author's.
bool is_sanitized(const Module& module) {
  for (const Function& function : module) {
    if (function.hasFnAttribute(Attribute::SanitizeAddress) ||
        function.hasFnAttribute(Attribute::SanitizeThread) ||
        function.hasFnAttribute(Attribute::SanitizeMemory) ||
        function.hasFnAttribute(Attribute::SanitizeHWAddress)) {
      return true;
    }
  }
  return false;
}

// Whether `user` is a sanitizer's check of an access that module code may make: the address
// taken as a number, or a call of the sanitizer's routine for a read (or, for a memory counter,
// for the accounting's atomic updates).
bool sanitizer_use(const User& user, bool memory_counter) {
  if (const auto* cast = dyn_cast<Operator>(&user);
      cast != nullptr && cast->getOpcode() == Instruction::PtrToInt) {
    return true;
  }
  const auto* call = dyn_cast<CallBase>(&user);
  const Function* callee = call != nullptr ? call->getCalledFunction() : nullptr;
  if (callee == nullptr) return false;
  const StringRef name = object_name(*callee);
  if (!name.startswith("__tsan_") && !name.startswith("__asan_")) return false;
  if (name.contains("read") || name.endswith("_load")) return true;
  return memory_counter && (name.contains("fetch_add") || name.contains("fetch_sub") ||
                            name.contains("compare_exchange"));
}

// Where a use of a meter stands: the function of an instruction, or the variable whose
// initialiser holds the meter's address.
std::string holder_of(const User& user) {
  if (const auto* inst = dyn_cast<Instruction>(&user))
    return "function " + shown(*inst->getFunction());
  if (const auto* variable = dyn_cast<GlobalValue>(&user)) return "variable " + shown(*variable);
  return "a constant";
}

void check_meter_uses(const GlobalValue& meter, bool memory_counter, bool sanitized,
                      Refusals& refusals) {
  // The pointer, every cast of it and every address inside it (a word of the thread's block of
  // meters): each keeps pointing at the meter.
  SmallVector<const Value*, 4> pointers = {&meter};
  SmallPtrSet<const Value*, 8> reported_holders;
  while (!pointers.empty()) {
    const Value* pointer = pointers.pop_back_val();
    for (const User* user : pointer->users()) {
      if (sanitized && sanitizer_use(*user, memory_counter)) continue;
      if (const auto* cast = dyn_cast<ConstantExpr>(user); cast && cast->isCast()) {
        pointers.push_back(cast);
        continue;
      }
      if (isa<GEPOperator>(user)) {
        pointers.push_back(user);
        continue;
      }
      if (allowed_use(*user, *pointer, memory_counter)) continue;
      const Value* holder = isa<Instruction>(user)
                                ? static_cast<const Value*>(cast<Instruction>(user)->getFunction())
                                : user;
      if (!reported_holders.insert(holder).second) continue;
      refusals.add(holder_of(*user) + " writes to or takes the address of the meter " +
                   shown(meter) +
                   ": module code reaches the meters only through the metering runtime");
    }
  }
}

// The C++ runtime allocates each exception object behind the memory accounting, so an author
// could take memory of any size that way. A throw of any ordinary exception type asks for a
// constant size far below this.
constexpr const char* kAllocateException = "__cxa_allocate_exception";
constexpr std::uint64_t kMaxExceptionBytes = 4096;

bool is_small_exception(const CallBase& call) {
  const auto* size = dyn_cast<ConstantInt>(call.getArgOperand(0));
  return size != nullptr && size->getValue().ule(kMaxExceptionBytes);
}

void check_exception_sizes(Module& module, Refusals& refusals) {
  const Function* allocate = module.getFunction(kAllocateException);
  if (allocate == nullptr) return;
  SmallPtrSet<const Value*, 4> reported_holders;
  for (const User* user : allocate->users()) {
    const auto* call = dyn_cast<CallBase>(user);
    if (call != nullptr && call->getCalledOperand() == allocate && call->arg_size() == 1 &&
        is_small_exception(*call)) {
      continue;
    }
    const auto* inst = dyn_cast<Instruction>(user);
    const Value* holder = inst != nullptr ? static_cast<const Value*>(inst->getFunction()) : user;
    if (!reported_holders.insert(holder).second) continue;
    refusals.add(holder_of(*user) + " allocates an exception object that is not of a constant " +
                 "size of at most " + std::to_string(kMaxExceptionBytes) +
                 " bytes: the C++ runtime allocates it behind the memory accounting; throw a "
                 "small exception and keep data in containers");
  }
}

void check_charging_routines(Module& module, Refusals& refusals) {
  for (const char* name : kChargingRoutines) {
    const Function* routine = module.getFunction(name);
    if (routine == nullptr) continue;
    SmallPtrSet<const Value*, 4> reported_holders;
    for (const User* user : routine->users()) {
      const auto* inst = dyn_cast<Instruction>(user);
      const Value* holder = inst != nullptr ? static_cast<const Value*>(inst->getFunction()) : user;
      if (!reported_holders.insert(holder).second) continue;
      refusals.add(holder_of(*user) + " calls or takes the address of the metering runtime's '" +
                   name +
                   "': only the code the metering pass adds may charge fuel or report "
                   "its exhaustion");
    }
  }
}

void check_meters(Module& module, Refusals& refusals) {
  const bool sanitized = is_sanitized(module);
  for (const char* name : kFuelAndSignature) {
    if (const GlobalValue* meter = module.getNamedValue(name)) {
      check_meter_uses(*meter, false, sanitized, refusals);
    }
  }
  for (const char* name : kMemoryCounters) {
    if (const GlobalValue* meter = module.getNamedValue(name)) {
      check_meter_uses(*meter, true, sanitized, refusals);
    }
  }
}

// A standard-library header whose variables are set when the module is loaded, and what to use
// instead.
struct HeaderAdvice {
  bool (*matches)(StringRef demangled);
  const char* text;
};

const HeaderAdvice kHeaderAdvice[] = {
    {[](StringRef name) { return name == "std::__ioinit"; },
     "'std::__ioinit' comes from #include <iostream>, whose standard streams are set up when "
     "the module is loaded: write output with std::printf or std::fputs from <cstdio> (a module "
     "reads no input)"},
    {[](StringRef name) {
       return name.contains("std::") && name.endswith(">::id") &&
              (name.contains("num_put") || name.contains("num_get") || name.contains("numpunct") ||
               name.contains("ctype") || name.contains("codecvt") || name.contains("collate") ||
               name.contains("money") || name.contains("time_") || name.contains("messages"));
     },
     "the locale facets' ids (std::num_put<...>::id and the like) and their guard variables "
     "come from a stream or locale header (<fstream>, <sstream>, <iomanip>, <locale>, ...), "
     "whose streams set them when the module is loaded: format numbers with std::to_chars from "
     "<charconv>, build text in a std::string and write it with std::fputs from <cstdio> (a "
     "module opens no files)"},
};

}  // namespace

bool is_reserved_name(StringRef name) {
  return name.startswith("__vemt_") || name.startswith("__thread_local_") ||
         name == "__commit_tls" || name == "__check_fuel" || is_one_of(name, kFuelAndSignature) ||
         is_one_of(name, kMemoryCounters) ||
         // The C runtime's start files: the loader runs _init, and _init calls __gmon_start__.
         name == "_init" || name == "_fini" || name == "__gmon_start__";
}

PreservedAnalyses AuthorCodeCheck::run(Module& module, ModuleAnalysisManager&) {
  Refusals refusals;
  check_assembly(module, refusals);
  check_jumps(module, refusals);
  check_unrepeatable_values(module, refusals);
  check_sections(module, refusals);
  check_reserved_definitions(module, refusals);
  check_meters(module, refusals);
  check_charging_routines(module, refusals);
  check_exception_sizes(module, refusals);
  refusals.report(module);
  return PreservedAnalyses::all();
}

bool refuse_naked_functions(Module& module) {
  Refusals refusals;
  for (Function& function : module) {
    if (function.hasFnAttribute(Attribute::Naked)) refusals.add(naked_refusal(function));
  }
  return refusals.report(module);
}

std::string header_advice(const SetVector<const GlobalVariable*>& variables) {
  std::string advice;
  for (const HeaderAdvice& header : kHeaderAdvice) {
    for (const GlobalVariable* variable : variables) {
      std::string name = demangle(variable->getName().str());
      const StringRef guarded = StringRef(name).startswith("guard variable for ")
                                    ? StringRef(name).drop_front(19)
                                    : StringRef(name);
      if (!header.matches(guarded)) continue;
      advice += std::string(advice.empty() ? "" : " ") + header.text + ".";
      break;
    }
  }
  return advice;
}

}  // namespace vemt_metering_pass
