// The seccomp filter of a call's child: module code may compute, allocate and write to the
// descriptors it was given, nothing else.
#pragma once

#include <sys/types.h>

#include <string>

#include "vemt/error.hpp"

namespace vemt_host::internal {

// A filter built once in the parent and loaded by each child. Every system call outside its
// allow-list raises SIGSYS in the child, whose handler reports the call's number.
class SandboxFilter {
 public:
  static vemt::Result<SandboxFilter> build();

  SandboxFilter(SandboxFilter&& other) noexcept;
  SandboxFilter& operator=(SandboxFilter&& other) noexcept;
  SandboxFilter(const SandboxFilter&) = delete;
  SandboxFilter& operator=(const SandboxFilter&) = delete;
  ~SandboxFilter();

  // In the child: lets it signal only itself (abort raises SIGABRT that way) and loads the
  // filter into the kernel. False when the kernel refused it.
  bool load_in_child(pid_t self) const;

 private:
  explicit SandboxFilter(void* context) noexcept : context_(context) {}
  void* context_ = nullptr;
};

// The system call's name for this machine, or "syscall N" when it has none.
std::string syscall_name(int number);

}  // namespace vemt_host::internal
