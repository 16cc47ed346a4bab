// The ending handlers of sandboxed processes.
#include "process_endings.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

#include "call_records.hpp"
#include "publication.hpp"

namespace vemt_host::internal {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
// Room for a handler that runs after the module's stack overflowed.
constexpr std::size_t kHandlerStackSize = 64u << 10;
alignas(16) char g_handler_stack[kHandlerStackSize];

const Module* g_meters_module = nullptr;

void publish_number(RecordKind kind, std::uint64_t number) noexcept {
  char record[kMaxFixedRecord];
  const std::size_t size = fixed_record(kind, &number, 1, record);
  publish(std::string_view(record, size));
}

// The signal that a trapped kill, tkill or tgkill would have sent to this very process, or 0.
int signal_sent_to_self(const ucontext_t& context, int call) noexcept {
  const greg_t* registers = context.uc_mcontext.gregs;
  const auto target = registers[REG_RDI];
  if (call == SYS_kill && target == getpid()) return static_cast<int>(registers[REG_RSI]);
  if (call == SYS_tkill && target == gettid()) return static_cast<int>(registers[REG_RSI]);
  if (call == SYS_tgkill && target == getpid()) return static_cast<int>(registers[REG_RDX]);
  return 0;
}

// A blocked system call. A process that signals itself (abort, raise) asks to end by that
// signal, and it does so here; any other call is one the sandbox refused.
//
// Both handlers run on the alternate stack, never return, and carry no AddressSanitizer
// checks: before a call that does not return, those ask the C library for the thread's stack,
// which reads /proc/self/maps, a system call the sandbox blocks; raised again inside the
// handler, with its signal masked, it would end the process by SIGSYS.
[[clang::no_sanitize("address")]] void on_blocked_call(int /*signal*/, siginfo_t* info,
                                                       void* context) {
  publish_ending_meters();
  const int sent = signal_sent_to_self(*static_cast<const ucontext_t*>(context), info->si_syscall);
  if (sent > 0) {
    publish_number(RecordKind::fatal_signal, static_cast<std::uint64_t>(sent));
  } else {
    publish_number(RecordKind::blocked_call, static_cast<std::uint64_t>(info->si_syscall));
  }
  end_published();
}

[[clang::no_sanitize("address")]] void on_fault(int signal) {
  publish_number(RecordKind::fatal_signal, static_cast<std::uint64_t>(signal));
  end_published();
}

}  // namespace

bool install_ending_handlers() noexcept {
  const stack_t stack{.ss_sp = g_handler_stack, .ss_flags = 0, .ss_size = sizeof g_handler_stack};
  if (sigaltstack(&stack, nullptr) != 0) return false;
  struct sigaction action {};
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  action.sa_sigaction = on_blocked_call;
  if (sigaction(SIGSYS, &action, nullptr) != 0) return false;
  action.sa_flags = SA_ONSTACK;
  action.sa_handler = on_fault;
  for (const int signal : kFaultSignals) {
    if (sigaction(signal, &action, nullptr) != 0) return false;
  }
  return true;
}

void publish_meters_of(const Module* module) noexcept {
  g_meters_module = module;
}

void publish_ending_meters() noexcept {
  if (g_meters_module == nullptr) return;
  const Module& module = *g_meters_module;
  std::uint64_t words[kMaxFixedWords];
  meter_words({.fuel_remaining = module.fuel_remaining(),
               .runtime_signature = module.runtime_signature(),
               .memory = module.memory_counters()},
              words);
  char record[kMaxFixedRecord];
  const std::size_t size = fixed_record(RecordKind::ending_meters, words, kMaxFixedWords, record);
  publish(std::string_view(record, size));
}

void end_with(std::string_view record) noexcept {
  publish(record);
  end_published();
}

void end_published() noexcept {
  publish_final();
  // The host ends this process once it has read the log.
  for (;;) {
    const timespec hour{.tv_sec = 3600, .tv_nsec = 0};
    nanosleep(&hour, nullptr);
  }
}

}  // namespace vemt_host::internal
