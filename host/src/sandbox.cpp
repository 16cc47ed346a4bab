// The sandbox's filters and file-system ruleset.
#include "sandbox.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "unique_fd.hpp"

namespace vemt_host::internal {
namespace {

// What module code needs on the road of a call, through the C and C++ runtimes it may use.
// Absent on purpose: open/openat/creat (files), socket/connect and friends (network),
// fork/vfork/clone/clone3/execve/execveat (processes), kill/tgkill (a process that signals
// itself is taken as ending by that signal, see the SIGSYS handler), ptrace.
constexpr int kCallCalls[] = {
    SCMP_SYS(read),             // its own descriptors: the pipes it was given
    SCMP_SYS(write),            // standard output and error (both captured)
    SCMP_SYS(writev),           // the same, as stdio and the fault report may gather it
    SCMP_SYS(lseek),            // stdio asks the position of its streams
    SCMP_SYS(fstat),            // stdio sizes its buffers from the stream's kind
    SCMP_SYS(newfstatat),       // fstat as newer C libraries make it
    SCMP_SYS(close),            // closing a descriptor it holds
    SCMP_SYS(brk),              // the C library's heap
    SCMP_SYS(munmap),           //
    SCMP_SYS(mremap),           // growing a large block (keeps the protection it had)
    SCMP_SYS(madvise),          // the heap gives pages back
    SCMP_SYS(futex),            // locks of the C and C++ runtimes
    SCMP_SYS(sched_yield),      // spinning locks
    SCMP_SYS(getpid),           // abort and raise name the process
    SCMP_SYS(gettid),           //
    SCMP_SYS(rt_sigprocmask),   // abort and raise mask signals
    SCMP_SYS(rt_sigreturn),     // the end of a signal handler
    SCMP_SYS(sigaltstack),      // sanitizer runtimes set up the stack of their handlers
    SCMP_SYS(clock_gettime),    // time, when the vDSO does not answer
    SCMP_SYS(clock_nanosleep),  // sleeping
    SCMP_SYS(nanosleep),        //
    SCMP_SYS(getrandom),        // randomly keyed hash tables
    SCMP_SYS(exit),             //
    SCMP_SYS(exit_group),       // ending the child, exhaustion included
};

// What the dynamic loader needs beyond the call's calls (with the rules below), and what the
// zygote needs to serve calls and a child to set itself up before its own filter.
constexpr int kLoadingCalls[] = {
    SCMP_SYS(pread64),      // the loader reads a file's headers at an offset
    SCMP_SYS(getcwd),       // the loader names a module given by a relative path
    SCMP_SYS(recvmsg),      // the zygote receives a request and its descriptors
    SCMP_SYS(getppid),      // a child checks its parent is still the host
    SCMP_SYS(dup3),         // a child puts its descriptors in place
    SCMP_SYS(close_range),  // ... and closes the rest
};

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEMT_THREAD_SANITIZER 1
#endif
#endif

struct ContextDeleter {
  void operator()(void* context) const { seccomp_release(context); }
};
using Context = std::unique_ptr<void, ContextDeleter>;

vemt::Status add_rule(const Context& context, int call, std::initializer_list<scmp_arg_cmp> args) {
  if (seccomp_rule_add_array(context.get(), SCMP_ACT_ALLOW, call,
                             static_cast<unsigned>(args.size()), args.begin()) != 0) {
    return vemt::Error::formatted("cannot allow " + syscall_name(call) + " in the sandbox");
  }
  return std::nullopt;
}

// `call` fails with `error` instead of raising SIGSYS.
[[maybe_unused]] vemt::Status refuse(const Context& context, int call, int error) {
  if (seccomp_rule_add_array(context.get(), SCMP_ACT_ERRNO(static_cast<unsigned>(error)), call, 0,
                             nullptr) != 0) {
    return vemt::Error::formatted("cannot refuse " + syscall_name(call) + " in the sandbox");
  }
  return std::nullopt;
}

constexpr scmp_datum_t kExec = PROT_EXEC;

// Argument `arg` equals `value`; argument `arg` masked with `mask` equals `value`.
constexpr scmp_arg_cmp equals(unsigned arg, scmp_datum_t value) {
  return {.arg = arg, .op = SCMP_CMP_EQ, .datum_a = value, .datum_b = 0};
}
constexpr scmp_arg_cmp masked(unsigned arg, scmp_datum_t mask, scmp_datum_t value) {
  return {.arg = arg, .op = SCMP_CMP_MASKED_EQ, .datum_a = mask, .datum_b = value};
}

// Rules shared by both filters: mappings and protections without execution.
vemt::Status add_call_rules(const Context& context) {
  for (const int call : kCallCalls) {
    if (vemt::Status error = add_rule(context, call, {})) return error;
  }
  for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
    if (vemt::Status error = add_rule(context, call, {masked(2, kExec, 0)})) {
      return error;
    }
  }
  return std::nullopt;
}

vemt::Status add_loading_rules(const Context& context, std::uint64_t fork_secret) {
  for (const int call : kLoadingCalls) {
    if (vemt::Status error = add_rule(context, call, {})) return error;
  }
  constexpr scmp_datum_t kWritingOpen = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE;
  // Files, read-only.
  vemt::Status error = add_rule(context, SCMP_SYS(openat), {masked(2, kWritingOpen, 0)});
  // A file's code, mapped executable but never writable.
  if (!error) {
    error = add_rule(context, SCMP_SYS(mmap),
                     {masked(2, kExec | PROT_WRITE, kExec), masked(3, MAP_ANONYMOUS, 0)});
  }
  // The zygote's fork per call, with the secret and nothing but CLONE_PARENT.
  if (!error) {
    error = add_rule(context, SCMP_SYS(clone), {equals(0, CLONE_PARENT), equals(4, fork_secret)});
  }
  // A child's own setup: dying with the host, its limits, its call filter.
  if (!error) error = add_rule(context, SCMP_SYS(prctl), {equals(0, PR_SET_PDEATHSIG)});
  if (!error) error = add_rule(context, SCMP_SYS(prlimit64), {equals(0, 0)});
  if (!error) error = add_rule(context, SCMP_SYS(seccomp), {equals(0, SECCOMP_SET_MODE_FILTER)});
#ifdef VEMT_THREAD_SANITIZER
  // ThreadSanitizer's dlopen reads the link of each library it loads (for its suppressions)
  // and takes a refusal; a refused readlink tells load-time code nothing.
  if (!error) error = refuse(context, SCMP_SYS(readlink), EACCES);
#endif
  return error;
}

vemt::Result<Context> new_context() {
  Context context(seccomp_init(SCMP_ACT_TRAP));
  if (!context) return vemt::Error::fixed("cannot set up the sandbox filter");
  // A binary tree over the system call numbers: the kernel runs the program for every number
  // when it loads it (to cache what is always allowed), in each child.
  if (seccomp_attr_set(context.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0) {
    return vemt::Error::fixed("cannot set up the sandbox filter");
  }
  return context;
}

// The kernel program of `context`, as libseccomp writes it to a file.
vemt::Result<std::vector<sock_filter>> compiled_program(const Context& context) {
  const UniqueFd file(memfd_create("vemt-sandbox", MFD_CLOEXEC));
  if (!file.is_open() || seccomp_export_bpf(context.get(), file.get()) != 0) {
    return vemt::Error::fixed("cannot compile the sandbox filter");
  }
  const off_t size = lseek(file.get(), 0, SEEK_CUR);
  if (size <= 0 || size % sizeof(sock_filter) != 0) {
    return vemt::Error::fixed("cannot compile the sandbox filter");
  }
  std::vector<sock_filter> program(static_cast<std::size_t>(size) / sizeof(sock_filter));
  if (pread(file.get(), program.data(), static_cast<std::size_t>(size), 0) != size) {
    return vemt::Error::fixed("cannot compile the sandbox filter");
  }
  return program;
}

// Landlock's rights of the first two versions of its interface.
constexpr std::uint64_t kFileRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// Where the dynamic loader finds the libraries a module may need.
constexpr const char* kLibraryFolders[] = {"/lib", "/lib64", "/usr/lib", "/usr/lib64",
                                           "/usr/local/lib"};

bool allow_reading(int ruleset, const char* path, std::uint64_t rights) {
  const UniqueFd beneath(open(path, O_PATH | O_CLOEXEC));
  // A folder this machine does not have needs no rule.
  if (!beneath.is_open()) return errno == ENOENT;
  const landlock_path_beneath_attr rule{.allowed_access = rights, .parent_fd = beneath.get()};
  return syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

}  // namespace

vemt::Result<SandboxFilter> SandboxFilter::for_call() {
  vemt::Result<Context> context = new_context();
  if (!context) return std::move(context).error();
  if (vemt::Status error = add_call_rules(context.value())) return std::move(*error);
  vemt::Result<std::vector<sock_filter>> program = compiled_program(context.value());
  if (!program) return std::move(program).error();
  return SandboxFilter(std::move(program).value());
}

vemt::Result<SandboxFilter> SandboxFilter::for_loading(std::uint64_t fork_secret) {
  vemt::Result<Context> context = new_context();
  if (!context) return std::move(context).error();
  if (vemt::Status error = add_call_rules(context.value())) return std::move(*error);
  if (vemt::Status error = add_loading_rules(context.value(), fork_secret)) {
    return std::move(*error);
  }
  vemt::Result<std::vector<sock_filter>> program = compiled_program(context.value());
  if (!program) return std::move(program).error();
  return SandboxFilter(std::move(program).value());
}

bool SandboxFilter::load() const noexcept {
  const sock_fprog loaded{.len = static_cast<unsigned short>(program_.size()),
                          .filter = const_cast<sock_filter*>(program_.data())};
  // The kernel would also turn on its speculative-store-bypass mitigation for a filtered
  // process, which costs each call more than its fork. It guards data inside one address space
  // against code in the same one, and the child holds nothing its module could not read
  // directly anyway.
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &loaded) ==
         0;
}

pid_t fork_with_secret(std::uint64_t fork_secret) noexcept {
  return static_cast<pid_t>(syscall(SYS_clone, CLONE_PARENT, 0, 0, 0, fork_secret));
}

vemt::Result<bool> confine_files_to_loading(const std::string& module_path) {
  const landlock_ruleset_attr attributes{.handled_access_fs = kFileRights};
  const UniqueFd ruleset(
      static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  if (!ruleset.is_open()) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) return false;
    return vemt::Error::formatted(std::string("cannot confine the zygote's files: ") +
                                  std::strerror(errno));
  }
  constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
  constexpr std::uint64_t kReadTree = kReadFile | LANDLOCK_ACCESS_FS_READ_DIR;
  bool allowed = allow_reading(ruleset.get(), module_path.c_str(), kReadFile) &&
                 allow_reading(ruleset.get(), "/etc/ld.so.cache", kReadFile);
  for (const char* folder : kLibraryFolders) {
    allowed = allowed && allow_reading(ruleset.get(), folder, kReadTree);
  }
  if (!allowed || syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return vemt::Error::formatted(std::string("cannot confine the zygote's files: ") +
                                  std::strerror(errno));
  }
  return true;
}

std::string syscall_name(int number) {
  char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number);
  if (name == nullptr) return "syscall " + std::to_string(number);
  std::string text(name);
  free(name);
  return text;
}

}  // namespace vemt_host::internal
