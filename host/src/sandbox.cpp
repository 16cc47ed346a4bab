// The child's seccomp filter: one allow-list, everything else traps.
#include "sandbox.hpp"

#include <linux/seccomp.h>
#include <seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>

#include "unique_fd.hpp"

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
    SCMP_SYS(sigaltstack),      // sanitizer runtimes set up the stack of their handlers
    SCMP_SYS(clock_gettime),    // time, when the vDSO does not answer
    SCMP_SYS(clock_nanosleep),  // sleeping
    SCMP_SYS(nanosleep),        //
    SCMP_SYS(getrandom),        // randomly keyed hash tables
    SCMP_SYS(exit),             //
    SCMP_SYS(exit_group),       // ending the child, exhaustion included
};

// Stands for the child's process id in the compiled program: above any process id (at most
// 2^22), and unlike every other constant a filter compares with.
constexpr std::uint32_t kPidPlaceholder = 0x5ecc0b1d;

struct ContextDeleter {
  void operator()(void* context) const { seccomp_release(context); }
};
using Context = std::unique_ptr<void, ContextDeleter>;

vemt::Result<Context> filter_context() {
  Context context(seccomp_init(SCMP_ACT_TRAP));
  if (!context) return vemt::Error::fixed("cannot set up the sandbox filter");
  // A binary tree over the system call numbers: the kernel runs the program for every number
  // when it loads it (to cache what is always allowed), in each child.
  if (seccomp_attr_set(context.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0) {
    return vemt::Error::fixed("cannot set up the sandbox filter");
  }
  for (const int call : kAllowedCalls) {
    if (seccomp_rule_add(context.get(), SCMP_ACT_ALLOW, call, 0) != 0) {
      return vemt::Error::formatted("cannot allow " + syscall_name(call) + " in the sandbox");
    }
  }
  const scmp_arg_cmp only_self{
      .arg = 0, .op = SCMP_CMP_EQ, .datum_a = kPidPlaceholder, .datum_b = 0};
  for (const int call : {SCMP_SYS(tgkill), SCMP_SYS(kill)}) {
    if (seccomp_rule_add(context.get(), SCMP_ACT_ALLOW, call, 1, only_self) != 0) {
      return vemt::Error::formatted("cannot allow " + syscall_name(call) + " in the sandbox");
    }
  }
  return context;
}

// The kernel program of `context`, as libseccomp writes it to a file.
std::optional<std::vector<sock_filter>> compiled_program(const Context& context) {
  const UniqueFd file(memfd_create("vemt-sandbox", MFD_CLOEXEC));
  if (!file.is_open() || seccomp_export_bpf(context.get(), file.get()) != 0) return std::nullopt;
  const off_t size = lseek(file.get(), 0, SEEK_CUR);
  if (size <= 0 || size % sizeof(sock_filter) != 0) return std::nullopt;
  std::vector<sock_filter> program(static_cast<std::size_t>(size) / sizeof(sock_filter));
  if (pread(file.get(), program.data(), static_cast<std::size_t>(size), 0) != size) {
    return std::nullopt;
  }
  return program;
}

}  // namespace

vemt::Result<SandboxFilter> SandboxFilter::build() {
  vemt::Result<Context> context = filter_context();
  if (!context) return std::move(context).error();
  std::optional<std::vector<sock_filter>> program = compiled_program(context.value());
  if (!program) return vemt::Error::fixed("cannot compile the sandbox filter");
  std::vector<std::size_t> pid_slots;
  for (std::size_t i = 0; i < program->size(); ++i) {
    if ((*program)[i].k == kPidPlaceholder) pid_slots.push_back(i);
  }
  // libseccomp may share one comparison between the two rules; without any, the program is
  // not one this code understands.
  if (pid_slots.empty()) return vemt::Error::fixed("cannot compile the sandbox filter");
  return SandboxFilter(std::move(*program), std::move(pid_slots));
}

bool SandboxFilter::load_in_child(pid_t self) const {
  std::vector<sock_filter> program = program_;
  for (const std::size_t slot : pid_slots_) program[slot].k = static_cast<std::uint32_t>(self);
  const sock_fprog loaded{.len = static_cast<unsigned short>(program.size()),
                          .filter = program.data()};
  // The kernel would also turn on its speculative-store-bypass mitigation for a filtered
  // process, which costs each call more than its fork. It guards data inside one address space
  // against code in the same one, and the child holds nothing its module could not read
  // directly anyway.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &loaded) ==
             0;
}

std::string syscall_name(int number) {
  char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number);
  if (name == nullptr) return "syscall " + std::to_string(number);
  std::string text(name);
  free(name);
  return text;
}

}  // namespace vemt_host::internal
