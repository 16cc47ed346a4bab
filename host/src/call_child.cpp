// The child of an isolated call: limits first, then the call, its records streamed as they
// happen.
//
// The child is a fork of a single-threaded parent, so it may use the C and C++ runtimes as
// usual. Its ways out all end in _exit, never in the exit handlers the module and the parent
// registered: the child has nothing to clean up that the kernel does not.
#include "call_child.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "call_records.hpp"
#include "entry_call.hpp"
#include "vemt/abi.hpp"
#include "vemt_host/allocator.hpp"
#include "vemt_host/descriptor_io.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEMT_SANITIZER_SHADOW 1
#endif
#endif
#ifdef VEMT_SANITIZER_SHADOW
constexpr bool kSanitizerShadow = true;
#else
constexpr bool kSanitizerShadow = false;
#endif

namespace vemt_host::internal {
namespace {

using vemt_challenges::knapsack::Solution;

// Room in the address space for the C library, the stack and the module's own code beyond the
// bytes the memory limit grants.
constexpr std::uint64_t kAddressSpaceMargin = 64u << 20;

// The call being run, for the handlers that end the child from inside module code.
const ChildSetup* g_setup = nullptr;

void send(std::string_view record) {
  write_all(g_setup->record_fd, record);
}

// Records of fixed size built in place: these run in a signal handler or with the heap full.
void send_number(RecordKind kind, std::uint64_t number) {
  char record[kMaxFixedRecord];
  const std::size_t size = fixed_record(kind, &number, 1, record);
  write_all(g_setup->record_fd, std::string_view(record, size));
}

// The meters as far as the module committed them when the call ends early.
void send_ending_meters() {
  const Module& module = *g_setup->module;
  std::uint64_t words[kMaxFixedWords];
  meter_words({.fuel_remaining = module.fuel_remaining(),
               .runtime_signature = module.runtime_signature(),
               .memory = module.memory_counters()},
              words);
  char record[kMaxFixedRecord];
  const std::size_t size = fixed_record(RecordKind::ending_meters, words, kMaxFixedWords, record);
  write_all(g_setup->record_fd, std::string_view(record, size));
}

VemtError* stream_solution(void* /*data*/, const Solution* solution) {
  if (write_all(g_setup->record_fd, solution_record(*solution))) return nullptr;
  return vemt::Error::fixed("the host is no longer listening").into_raw();
}

constexpr VemtSolutionCallbackOps kStreamSolutionOps{stream_solution};

[[noreturn]] void refuse_allocation(std::size_t size, std::size_t /*align*/) {
  send_ending_meters();
  send_number(RecordKind::refused, size);
  _exit(kChildRefused);
}

void report_blocked_call(int /*signal*/, siginfo_t* info, void* /*context*/) {
  send_ending_meters();
  send_number(RecordKind::blocked_call, static_cast<std::uint64_t>(info->si_syscall));
  _exit(kChildBlocked);
}

// Runs the hook on a raised budget, so that it cannot exhaust what the call left.
void send_extra_record() {
  if (!g_setup->options->after_call) return;
  g_setup->module->set_fuel_remaining(kHostWorkBudget);
  send(extra_record(g_setup->options->after_call(*g_setup->module)));
}

// The module ends the process through exit: status 87 when it ran out of fuel.
void on_module_exit(int status, void* /*unused*/) {
  std::fflush(stdout);
  if (status == vemt::kFuelExhaustedExitStatus) {
    send_ending_meters();
    send_extra_record();
  }
  _exit(status);
}

bool redirect_streams(const ChildSetup& setup) {
  if (dup2(setup.output_fd, STDOUT_FILENO) < 0) return false;
  ::close(setup.output_fd);
  // No standard input (the parent may have none either): the module has no business with it.
  ::close(STDIN_FILENO);
  // Nothing else of the parent's (other calls' pipes, files) stays open in the child.
  const auto record_fd = static_cast<unsigned>(setup.record_fd);
  const unsigned first = STDERR_FILENO + 1;
  return (record_fd == first || close_range(first, record_fd - 1, 0) == 0) &&
         close_range(record_fd + 1, ~0U, 0) == 0;
}

bool install_handlers() {
  // A mask inherited from the parent would turn the sandbox's SIGSYS, and the faults a
  // module may cause, into a plain kill.
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return false;
  set_allocation_failure_handler(refuse_allocation);
  struct sigaction action {};
  action.sa_sigaction = report_blocked_call;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGSYS, &action, nullptr) == 0 && on_exit(on_module_exit, nullptr) == 0;
}

std::uint64_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

bool set_limits(const IsolationOptions& options) {
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) return false;
  // Sanitizer runtimes reserve terabytes of shadow memory, so a limit on the address space
  // cannot hold there; the allocator's limit still does.
  if (options.memory_limit && !kSanitizerShadow) {
    std::uint64_t bytes = 0;
    // A limit too large to add up is no limit on the address space.
    if (__builtin_add_overflow(address_space_in_use() + kAddressSpaceMargin, *options.memory_limit,
                               &bytes)) {
      return true;
    }
    const rlimit address_space{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &address_space) != 0) return false;
  }
  return true;
}

[[noreturn]] void fail_setup(std::string_view what) {
  std::string line = "vemt: the call's child could not ";
  line += what;
  line += "\n";
  write_all(STDERR_FILENO, line);
  _exit(kChildSetupFailed);
}

}  // namespace

void run_call_child(const ChildSetup& setup) {
  g_setup = &setup;
  if (!redirect_streams(setup)) fail_setup("set up its streams");
  if (!install_handlers()) fail_setup("install its handlers");
  if (!set_limits(*setup.options)) fail_setup("set its resource limits");
  set_allocation_limit(setup.options->memory_limit);
  if (setup.filter != nullptr && !setup.filter->load_in_child(getpid())) {
    fail_setup("load its sandbox filter");
  }

  const VemtSolutionCallback callback{nullptr, &kStreamSolutionOps};
  const CallOutcome outcome =
      call_entry_point(*setup.module, *setup.challenge, *setup.request, callback);
  std::fflush(stdout);
  send(result_record({.fuel_remaining = outcome.fuel_remaining,
                      .runtime_signature = outcome.runtime_signature,
                      .memory = outcome.memory},
                     outcome.error_message));
  send_extra_record();
  _exit(kChildFinished);
}

}  // namespace vemt_host::internal
