// The per-thread accumulators, the commit and the fuel check.
//
// The metering pass never instruments `__commit_tls`, `__check_fuel` and the `__vemt_` routines
// here, and they call no other module function (atomics are compiler builtins, output and exit
// are libc), so a commit costs no fuel and cannot re-enter itself, at any optimisation level.
//
// The helpers below are always inlined into those routines: out of line, they would be metered.
//
// A thread's meters are one thread-local block, so that the code at a return finds all of them
// from one address. Metered code keeps its pending amounts in registers, and hands them to the
// internal functions it calls in arguments; the first two words hold them only across a call
// that may leave the module or that the host may make, and an unwind. Under deferred commits a
// return takes its fuel from what is left of the thread's room and adds its constants to the
// committed signature, publishing nothing while the room lasts; the globals are brought up to
// date when it would not, before every call out of the module, and at every return to the
// host.
#include <sys/single_threaded.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vemt/abi.hpp"
#include "vemt_metering/runtime.hpp"

extern "C" constinit thread_local vemt_metering::ThreadMeters __vemt_thread_meters = {};

namespace {
// Set by the first thread whose commit exhausts the budget, before it prints the report.
constinit bool exhaustion_reported = false;
// Set in that thread only: commits made by its exit handlers and thread-local destructors find
// it and return, so the process exits once.
constinit thread_local bool exiting_thread __attribute__((tls_model("initial-exec"))) = false;

[[gnu::always_inline]] inline vemt_metering::ThreadMeters& meters() noexcept {
  return __vemt_thread_meters;
}

// Whether this thread is the process's only one. Module code cannot start a thread (no import
// of the module may), so only the host's threads run it; the C library clears the flag before
// it starts a second thread, and only a thread of this process could start one. While it is
// set, nothing can commit, or read the budget or the signature, between a load and a store of
// this thread, and the locked forms below buy nothing: a host that runs each call in a process
// of its own pays no locked operation for the meters.
[[gnu::always_inline]] inline bool alone() noexcept {
  return __libc_single_threaded != 0;
}

[[gnu::always_inline]] inline void xor_into_signature(std::uint64_t signature) noexcept {
  if (alone()) {
    __atomic_store_n(&__runtime_signature,
                     __atomic_load_n(&__runtime_signature, __ATOMIC_RELAXED) ^ signature,
                     __ATOMIC_RELAXED);
    return;
  }
  __atomic_fetch_xor(&__runtime_signature, signature, __ATOMIC_RELAXED);
}

// The signature the returns of this thread committed but did not publish goes out before the
// report reads the global, which then holds exactly what every commit so far has added; the
// pending constants of the commit that overdrew stay in the thread's accumulator.
[[gnu::always_inline]] inline void publish_committed_signature() noexcept {
  vemt_metering::ThreadMeters& m = meters();
  if (m.committed_signature == 0) return;
  xor_into_signature(m.committed_signature);
  m.committed_signature = 0;
}

[[gnu::always_inline]] inline void report_exhaustion() noexcept {
  if (exiting_thread) return;
  if (__atomic_exchange_n(&exhaustion_reported, true, __ATOMIC_RELAXED)) {
    // Another thread is reporting and exiting; this one must not run on past its budget.
    for (;;) pause();
  }
  exiting_thread = true;
  std::printf("\nRuntime signature: %lu\n",
              __atomic_load_n(&__runtime_signature, __ATOMIC_RELAXED));
  std::exit(vemt::kFuelExhaustedExitStatus);
}

// Charges `amount` (at least 1) and reports when that overdraws the budget; the budget left.
[[gnu::always_inline]] inline std::int64_t charge(std::int64_t amount) noexcept {
  std::int64_t left;
  if (alone()) {
    left = __atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED) - amount;
    __atomic_store_n(&__fuel_remaining, left, __ATOMIC_RELAXED);
  } else {
    left = __atomic_sub_fetch(&__fuel_remaining, amount, __ATOMIC_RELAXED);
  }
  if (left < 0) {
    publish_committed_signature();
    report_exhaustion();
  }
  return left;
}

// Charges `amount` (at least 1) and XORs `signature` into the signature: on the process's only
// thread with two stores, otherwise with one exchange of the two words, which lie side by side
// (globals.cpp), retried when another thread or the host changed either since they were read.
// When the charge overdraws the budget the signature is left as it was: the report prints it
// without these constants. The budget left.
[[gnu::always_inline]] inline std::int64_t exchange_pair(std::int64_t amount,
                                                         std::uint64_t signature) noexcept {
  std::int64_t seen_fuel = __atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED);
  std::uint64_t seen_signature = __atomic_load_n(&__runtime_signature, __ATOMIC_RELAXED);
  if (alone()) {
    const std::int64_t left = seen_fuel - amount;
    __atomic_store_n(&__fuel_remaining, left, __ATOMIC_RELAXED);
    if (left >= 0) {
      __atomic_store_n(&__runtime_signature, seen_signature ^ signature, __ATOMIC_RELAXED);
    }
    return left;
  }
  for (;;) {
    const std::int64_t left = seen_fuel - amount;
    const std::uint64_t total = seen_signature ^ (left < 0 ? 0 : signature);
    bool exchanged;
    std::uint64_t saved_rbx;
    // rbx is written only for the exchange, so that it stays the compiler's.
    asm volatile(
        "mov %%rbx, %[saved]\n\t"
        "mov %[left], %%rbx\n\t"
        "lock cmpxchg16b __vemt_module_fuel_remaining(%%rip)\n\t"
        "mov %[saved], %%rbx"
        : "=@ccz"(exchanged), "+a"(seen_fuel), "+d"(seen_signature), [saved] "=&r"(saved_rbx)
        : [left] "r"(left), "c"(total)
        : "memory");
    if (exchanged) return left;
  }
}

// Charges `amount` (at least 1) and adds `signature`, as exchange_pair; reports when that
// overdraws the budget. Whether the signature went out; the budget left in `left`.
[[gnu::always_inline]] inline bool charge_pair(std::int64_t amount, std::uint64_t signature,
                                               std::int64_t& left) noexcept {
  left = exchange_pair(amount, signature);
  if (left >= 0) return true;
  publish_committed_signature();
  report_exhaustion();
  return false;
}

// A fresh room, after a publication that found `left` in the budget: all of it left.
[[gnu::always_inline]] inline void renew_room(std::int64_t left) noexcept {
  vemt_metering::ThreadMeters& m = meters();
  m.room = vemt_metering::room_for(left);
  m.room_left = m.room;
}

// Everything pending on the thread goes out, committed or not: one commit at a return. When
// that overdraws the budget, the report shows what the earlier returns committed.
[[gnu::always_inline]] inline void commit_thread() noexcept {
  vemt_metering::ThreadMeters& m = meters();
  const std::int64_t fuel = vemt_metering::committed_fuel(m) + m.fuel;
  std::int64_t left;
  if (fuel >= 1) {
    if (charge_pair(fuel, m.committed_signature ^ m.signature, left)) {
      m.committed_signature = 0;
      m.signature = 0;
    }
  } else {
    left = __atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED);
  }
  m.fuel = 0;
  if (const std::uint64_t signature = m.committed_signature ^ m.signature; signature != 0) {
    xor_into_signature(signature);
  }
  m.signature = 0;
  m.committed_signature = 0;
  renew_room(left);
}

}  // namespace

extern "C" {

void __vemt_fuel_exhausted() noexcept {
  publish_committed_signature();
  report_exhaustion();
  // Only the thread that is ending the process gets here, from a commit made by its exit
  // handlers: that commit has charged the budget and ends as every commit does.
  vemt_metering::ThreadMeters& m = meters();
  if (m.signature != 0) xor_into_signature(m.signature);
  m.fuel = 0;
  m.signature = 0;
}

void __check_fuel(std::int64_t amount) noexcept {
  charge(amount);
}

void __commit_tls() noexcept {
  commit_thread();
}

void __vemt_commit_saving_registers() noexcept {
  commit_thread();
}

// A function the host may call takes its thread's room from the budget left at its entry; what
// the returns committed so far stays counted against it.
void __vemt_take_room() noexcept {
  vemt_metering::ThreadMeters& m = meters();
  const std::int64_t committed = vemt_metering::committed_fuel(m);
  m.room = vemt_metering::room_for(__atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED));
  m.room_left = m.room - committed;
}

// What the returns since the last publication committed goes out, and no more: the globals then
// hold what per-return commits would have left in them. A budget that only other threads took
// below zero is reported here.
void __vemt_publish_committed() noexcept {
  vemt_metering::ThreadMeters& m = meters();
  std::int64_t left;
  if (const std::int64_t committed = vemt_metering::committed_fuel(m); committed >= 1) {
    if (charge_pair(committed, m.committed_signature, left)) m.committed_signature = 0;
  } else {
    left = __atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED);
  }
  if (m.committed_signature != 0) {
    xor_into_signature(m.committed_signature);
    m.committed_signature = 0;
  }
  renew_room(left);
}

}  // extern "C"

// The two accumulators under their own names, as words of the block: tests and fixtures read
// them, and module code that names them reaches the same words as the pass.
asm(".globl __thread_local_fuel_used\n"
    ".hidden __thread_local_fuel_used\n"
    ".type __thread_local_fuel_used, @tls_object\n"
    ".size __thread_local_fuel_used, 8\n"
    ".set __thread_local_fuel_used, __vemt_thread_meters\n"
    ".globl __thread_local_runtime_signature\n"
    ".hidden __thread_local_runtime_signature\n"
    ".type __thread_local_runtime_signature, @tls_object\n"
    ".size __thread_local_runtime_signature, 8\n"
    ".set __thread_local_runtime_signature, __vemt_thread_meters + 8\n");

// The cold commit of a deferred return, called from any stack: the return's code calls it
// without setting up a frame, so it aligns the stack for the commit, which keeps every register
// but r11.
asm(".text\n"
    ".p2align 4\n"
    ".globl __vemt_commit_from_any_stack\n"
    ".hidden __vemt_commit_from_any_stack\n"
    ".type __vemt_commit_from_any_stack, @function\n"
    "__vemt_commit_from_any_stack:\n"
    ".cfi_startproc\n"
    "  push %rbp\n"
    ".cfi_def_cfa_offset 16\n"
    ".cfi_offset %rbp, -16\n"
    "  mov %rsp, %rbp\n"
    ".cfi_def_cfa_register %rbp\n"
    "  and $-16, %rsp\n"
    "  call __vemt_commit_saving_registers\n"
    "  mov %rbp, %rsp\n"
    "  pop %rbp\n"
    ".cfi_def_cfa %rsp, 8\n"
    "  ret\n"
    ".cfi_endproc\n"
    ".size __vemt_commit_from_any_stack, . - __vemt_commit_from_any_stack\n");
