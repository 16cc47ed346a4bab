// The metering runtime as module code sees it: the exported globals, the per-thread
// accumulators that the metering pass updates, and the commit that flushes them.
//
// The pass inserts the accumulator updates and the calls of `__commit_tls`; module code never
// calls these by hand. Tests and fixtures read them to check what the pass did.
#pragma once

#include <cstdint>

namespace vemt_metering {

// `__runtime_signature` when the module is loaded: fixed when the module is built, non-zero.
inline constexpr std::uint64_t kInitialRuntimeSignature = 0x6a09e667f3bcc908;

}  // namespace vemt_metering

extern "C" {

// The exported globals that the host reads and writes.
#define VEMT_EXPORTED __attribute__((visibility("default")))
// Fuel left; the host writes the budget here before a call. Below zero means exhausted.
VEMT_EXPORTED extern std::int64_t __fuel_remaining;
// The initial value XOR the constants of every committed block entry.
VEMT_EXPORTED extern std::uint64_t __runtime_signature;
// Bytes held now, bytes ever requested, and the peak of the former before each request.
VEMT_EXPORTED extern std::int64_t __curr_memory_usage;
VEMT_EXPORTED extern std::int64_t __total_memory_usage;
VEMT_EXPORTED extern std::int64_t __max_memory_usage;
#undef VEMT_EXPORTED

// Costs and XORed constants of the blocks this thread entered since its last commit.
extern constinit thread_local std::int64_t __thread_local_fuel_used
    __attribute__((tls_model("initial-exec"), visibility("hidden")));
extern constinit thread_local std::uint64_t __thread_local_runtime_signature
    __attribute__((tls_model("initial-exec"), visibility("hidden")));

// Flushes this thread's accumulators into the globals; ends the process with status 87 when
// that takes the budget below zero.
__attribute__((visibility("hidden"))) void __commit_tls() noexcept;
// Charges `amount` (at least 1) to the budget; returns only while the budget stays >= 0.
__attribute__((visibility("hidden"))) void __check_fuel(std::int64_t amount) noexcept;
// What a commit does once it has taken the budget below zero: prints the report and ends the
// process, or returns in the thread that is already ending it (its exit handlers commit too).
// The commit the pass writes inline at each return calls it, with the pending pair still in
// this thread's accumulators.
__attribute__((visibility("hidden"), cold)) void __vemt_fuel_exhausted() noexcept;

// The budget and the signature under names that never leave the module, so that inline
// commits reach them directly rather than through the global offset table.
extern std::int64_t __vemt_module_fuel_remaining __attribute__((visibility("hidden")));
extern std::uint64_t __vemt_module_runtime_signature __attribute__((visibility("hidden")));

}  // extern "C"
