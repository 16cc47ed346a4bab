// The per-thread accumulators, the commit and the fuel check.
//
// The metering pass never instruments `__commit_tls`, `__check_fuel` and
// `__vemt_fuel_exhausted`, and they call no other module function (atomics are compiler builtins,
// output and exit are libc), so a commit costs no fuel and cannot re-enter itself, at any
// optimisation level.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vemt/abi.hpp"
#include "vemt_metering/runtime.hpp"

extern "C" {

constinit thread_local std::int64_t __thread_local_fuel_used = 0;
constinit thread_local std::uint64_t __thread_local_runtime_signature = 0;

namespace {
// Set by the first thread whose commit exhausts the budget, before it prints the report.
constinit bool exhaustion_reported = false;
// Set in that thread only: commits made by its exit handlers and thread-local destructors find
// it and return, so the process exits once.
constinit thread_local bool exiting_thread __attribute__((tls_model("initial-exec"))) = false;
}  // namespace

void __vemt_fuel_exhausted() noexcept {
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

void __check_fuel(std::int64_t amount) noexcept {
  const std::int64_t left = __atomic_sub_fetch(&__fuel_remaining, amount, __ATOMIC_RELAXED);
  if (left < 0) __vemt_fuel_exhausted();
}

void __commit_tls() noexcept {
  const std::int64_t fuel = __thread_local_fuel_used;
  if (fuel >= 1) {
    __check_fuel(fuel);
    __thread_local_fuel_used = 0;
  }
  const std::uint64_t signature = __thread_local_runtime_signature;
  if (signature != 0) {
    __atomic_fetch_xor(&__runtime_signature, signature, __ATOMIC_RELAXED);
    __thread_local_runtime_signature = 0;
  }
}

}  // extern "C"
