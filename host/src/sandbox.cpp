// The child's seccomp filter: one allow-list, everything else traps.
#include "sandbox.hpp"

#include <seccomp.h>
#include <signal.h>
#include <stdlib.h>

#include <utility>

namespace vemt_host::internal {
namespace {

// What module code needs on the road of a call, through the C and C++ runtimes it may use.
// Absent on purpose: open/openat/creat (files), socket/connect and friends (network),
// fork/vfork/clone/clone3/execve/execveat (processes), kill/tgkill to others, ptrace.
constexpr int kAllowedCalls[] = {
    SCMP_SYS(read),             // its own descriptors: the pipes it was given
    SCMP_SYS(write),            // standard output (captured), standard error, the record pipe
    SCMP_SYS(writev),           // the same, as stdio and the fault report may gather it
    SCMP_SYS(lseek),            // stdio asks the position of its streams
    SCMP_SYS(fstat),            // stdio sizes its buffers from the stream's kind
    SCMP_SYS(newfstatat),       // fstat as newer C libraries make it
    SCMP_SYS(close),            // closing a descriptor it holds
    SCMP_SYS(brk),              // the C library's heap
    SCMP_SYS(mmap),             // large blocks and new heap arenas
    SCMP_SYS(munmap),           //
    SCMP_SYS(mremap),           // growing a large block
    SCMP_SYS(mprotect),         // heap arenas grow by changing protection
    SCMP_SYS(madvise),          // the heap gives pages back
    SCMP_SYS(futex),            // locks of the C and C++ runtimes
    SCMP_SYS(sched_yield),      // spinning locks
    SCMP_SYS(getpid),           // abort and raise name the process
    SCMP_SYS(gettid),           //
    SCMP_SYS(rt_sigprocmask),   // abort and raise mask signals
    SCMP_SYS(rt_sigreturn),     // the end of a signal handler (the SIGSYS report)
    SCMP_SYS(clock_gettime),    // time, when the vDSO does not answer
    SCMP_SYS(clock_nanosleep),  // sleeping
    SCMP_SYS(nanosleep),        //
    SCMP_SYS(getrandom),        // randomly keyed hash tables
    SCMP_SYS(exit),             //
    SCMP_SYS(exit_group),       // ending the child, exhaustion included
};

}  // namespace

vemt::Result<SandboxFilter> SandboxFilter::build() {
  scmp_filter_ctx context = seccomp_init(SCMP_ACT_TRAP);
  if (context == nullptr) return vemt::Error::fixed("cannot set up the sandbox filter");
  SandboxFilter filter(context);
  for (const int call : kAllowedCalls) {
    if (seccomp_rule_add(context, SCMP_ACT_ALLOW, call, 0) != 0) {
      return vemt::Error::formatted("cannot allow " + syscall_name(call) + " in the sandbox");
    }
  }
  return filter;
}

SandboxFilter::SandboxFilter(SandboxFilter&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

SandboxFilter& SandboxFilter::operator=(SandboxFilter&& other) noexcept {
  if (this != &other) {
    if (context_ != nullptr) seccomp_release(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

SandboxFilter::~SandboxFilter() {
  if (context_ != nullptr) seccomp_release(context_);
}

bool SandboxFilter::load_in_child(pid_t self) const {
  // The child's own copy of the filter: the parent's stays as built.
  const scmp_arg_cmp only_self{
      .arg = 0, .op = SCMP_CMP_EQ, .datum_a = static_cast<scmp_datum_t>(self), .datum_b = 0};
  return seccomp_rule_add(context_, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, only_self) == 0 &&
         seccomp_rule_add(context_, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, only_self) == 0 &&
         seccomp_load(context_) == 0;
}

std::string syscall_name(int number) {
  char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number);
  if (name == nullptr) return "syscall " + std::to_string(number);
  std::string text(name);
  free(name);
  return text;
}

}  // namespace vemt_host::internal
