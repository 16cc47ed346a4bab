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

// One thread's meters, in one thread-local block. The pass reaches the words by their index
// here (runtime_names.hpp in the pass), so the order is fixed.
struct ThreadMeters {
  // Costs and XORed constants of blocks this thread entered and no return committed yet, held
  // here across a call that may leave the module or that the host may make, and across an
  // unwind; metered code keeps them in registers otherwise.
  std::int64_t fuel;
  std::uint64_t signature;
  // Under deferred commits: what of the room returns have not committed yet (so the fuel they
  // committed and did not publish is room - room_left), and the constants they committed.
  std::int64_t room_left;
  std::uint64_t committed_signature;
  // Under deferred commits: the committed fuel up to which a return publishes nothing, taken
  // at the thread's last publication.
  std::int64_t room;
  // Under deferred commits: the address of the function of the module that module code is
  // calling through a pointer, or directly when the host may call that function too. The
  // function, finding its own address here, knows that it returns into module code.
  std::uint64_t called;
};

// Deferred commits keep at most this much fuel on a thread before they publish it.
inline constexpr std::int64_t kMaxRoom = std::int64_t{1} << 20;
// A thread takes at most this share of the budget left as its room: with several threads
// spending at once, each of them sees exhaustion after at most that share.
inline constexpr int kRoomShareShift = 6;

// The room of a thread that finds `left` in the budget. Never more than what is left, so that
// on one thread the return whose commit overdraws the budget is always the one that publishes.
[[gnu::always_inline]] constexpr std::int64_t room_for(std::int64_t left) {
  if (left <= 0) return 0;
  const std::int64_t share = left >> kRoomShareShift;
  return share < kMaxRoom ? share : kMaxRoom;
}

// The fuel that a thread's returns committed and did not publish.
[[gnu::always_inline]] constexpr std::int64_t committed_fuel(const ThreadMeters& meters) {
  return meters.room - meters.room_left;
}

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

// This thread's meters, and its first two words under the names module code knows them by.
extern constinit thread_local vemt_metering::ThreadMeters __vemt_thread_meters
    __attribute__((tls_model("initial-exec"), visibility("hidden")));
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
// this thread's accumulators. It keeps every register but r11, so that the cold call costs the
// hot path no register.
__attribute__((visibility("hidden"), cold, preserve_all)) void __vemt_fuel_exhausted() noexcept;
// `__commit_tls` keeping every register but r11: what a deferred return calls when its pending
// fuel has outgrown the thread's room, with its amounts already in the accumulators. The return
// reaches it through `__vemt_commit_from_any_stack` (assembly in commit.cpp), which aligns the
// stack, so that the function needs no frame of its own for the cold call.
__attribute__((visibility("hidden"), cold, preserve_all)) void
__vemt_commit_saving_registers() noexcept;
// Under deferred commits, before every call that may leave the module and every read of the
// budget or the signature by module code: publishes what this thread's returns committed, so
// that the globals hold what per-return commits leave in them.
__attribute__((visibility("hidden"))) void __vemt_publish_committed() noexcept;
// Under deferred commits, at the entry of a function the host may call, when code outside the
// module called it: the thread's room from the budget the host may have written since. It keeps
// the general registers but r11, so that a call of the function from module code, which takes
// no room, saves none of them for it.
__attribute__((visibility("hidden"), preserve_most)) void __vemt_take_room() noexcept;

// The budget and the signature under names that never leave the module, so that inline
// commits reach them directly rather than through the global offset table.
extern std::int64_t __vemt_module_fuel_remaining __attribute__((visibility("hidden")));
extern std::uint64_t __vemt_module_runtime_signature __attribute__((visibility("hidden")));

}  // extern "C"
