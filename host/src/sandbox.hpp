// The seccomp filter of a call's child: module code may compute, allocate and write to the
// descriptors it was given, nothing else.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "vemt/error.hpp"

namespace vemt_host::internal {

// A filter built once in the parent and loaded by each child. Every system call outside its
// allow-list raises SIGSYS in the child, whose handler reports the call's number.
//
// The filter is compiled to its kernel program once, when it is built: compiling it in each
// child would cost more than the rest of the fork. The child only puts its own process id into
// the two rules that let it signal itself, and hands the program to the kernel.
class SandboxFilter {
 public:
  static vemt::Result<SandboxFilter> build();

  // In the child: lets it signal only itself (abort raises SIGABRT that way) and loads the
  // program into the kernel. False when the kernel refused it.
  bool load_in_child(pid_t self) const;

 private:
  SandboxFilter(std::vector<sock_filter> program, std::vector<std::size_t> pid_slots) noexcept
      : program_(std::move(program)), pid_slots_(std::move(pid_slots)) {}
  std::vector<sock_filter> program_;
  // The instructions that compare with the process id.
  std::vector<std::size_t> pid_slots_;
};

// The system call's name for this machine, or "syscall N" when it has none.
std::string syscall_name(int number);

}  // namespace vemt_host::internal
