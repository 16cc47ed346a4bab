// The runtime's names and layouts that metered code reaches, shared by the parts of the pass.
#pragma once

namespace vemt_metering_pass {

// The thread's meters, one block (vemt_metering::ThreadMeters), and the index of each word.
inline constexpr const char* kThreadMeters = "__vemt_thread_meters";
enum MeterWord : unsigned {
  kFuelWord,
  kSignatureWord,
  kRoomLeftWord,
  kCommittedSignatureWord,
  kRoomWord,
  kCalledWord,
  kMeterWords
};
inline constexpr const char* kCommit = "__commit_tls";
inline constexpr const char* kCheckFuel = "__check_fuel";
inline constexpr const char* kFuelExhausted = "__vemt_fuel_exhausted";
inline constexpr const char* kCommitSavingRegisters = "__vemt_commit_saving_registers";
// The runtime's assembly entry to it, which aligns the stack (commit.cpp).
inline constexpr const char* kCommitFromAnyStack = "__vemt_commit_from_any_stack";
inline constexpr const char* kPublishCommitted = "__vemt_publish_committed";
inline constexpr const char* kTakeRoom = "__vemt_take_room";
// Empty functions that the pass puts first and last in a unit's code: a function pointer
// between them points into the unit's own metered code.
inline constexpr const char* kCodeBegin = "__vemt_code_begin";
inline constexpr const char* kCodeEnd = "__vemt_code_end";
// The exported budget and signature under their module-local names.
inline constexpr const char* kBudget = "__vemt_module_fuel_remaining";
inline constexpr const char* kTotalSignature = "__vemt_module_runtime_signature";
// The runtime's low-level atomic routines, whose retry loops run as often as other threads
// make them: metering them would make fuel depend on the interleaving.
inline constexpr const char* kAtomicRoutinePrefix = "__vemt_atomic_";

}  // namespace vemt_metering_pass
