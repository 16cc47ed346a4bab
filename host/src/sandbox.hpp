// The sandbox of module code: two seccomp filters and a file-system ruleset.
//
// The zygote loads the module under the loading filter, and each call's child, a fork of the
// zygote, adds the call filter on top; stacked filters only ever narrow what is allowed, so a
// child is held by both. What each allows:
//
//   loading: what the call allows, plus opening files read-only, reading them at an offset, and
//            mapping files executable (never writable and executable at once, never anonymous
//            memory) - what the dynamic loader does; and what the zygote itself needs to serve
//            calls: receiving requests, and the one fork per call, allowed only with a secret
//            the zygote draws before the module is mapped, so load-time code cannot fork;
//   call:    computing, allocating (no executable mappings at all), writing to the descriptors
//            the child holds, sleeping, ending.
//
// Either filter raises SIGSYS for anything else, and the process's handler reports the call.
// Files: before the loading filter the zygote also gives up, through the kernel's file-system
// ruleset, every access but reading the module's file and the system's library folders, so
// load-time code can neither read other files (nor this process's memory through /proc) nor
// write any.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vemt/error.hpp"

namespace vemt_host::internal {

// A filter compiled to its kernel program, loaded later without allocating.
class SandboxFilter {
 public:
  // The filter of a call's child.
  static vemt::Result<SandboxFilter> for_call();
  // The filter the zygote loads the module under. `fork_secret` must be the last argument of
  // every clone the zygote makes (see fork_with_secret).
  static vemt::Result<SandboxFilter> for_loading(std::uint64_t fork_secret);

  // Loads the program into the kernel for this process, which must have set no-new-privileges.
  // False when the kernel refused it.
  bool load() const noexcept;

 private:
  explicit SandboxFilter(std::vector<sock_filter> program) noexcept
      : program_(std::move(program)) {}
  std::vector<sock_filter> program_;
};

// A fork that the loading filter allows: the new process's parent is this process's parent
// (the host, which waits for it and reads it), and its last argument is `fork_secret`. Returns
// what fork returns.
pid_t fork_with_secret(std::uint64_t fork_secret) noexcept;

// Restricts this process's file access to reading `module_path` and the system's library
// folders; the process must have set no-new-privileges. True when the kernel applied the ruleset,
// false when it has no such rulesets (the filters still hold writes and execution); an error when
// it refused.
vemt::Result<bool> confine_files_to_loading(const std::string& module_path);

// The system call's name for this machine, or "syscall N" when it has none.
std::string syscall_name(int number);

}  // namespace vemt_host::internal
