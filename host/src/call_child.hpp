// The child process of one isolated call, a fork of the zygote.
#pragma once

#include <sys/types.h>

#include "sandbox.hpp"
#include "vemt_host/isolated_call.hpp"
#include "vemt_host/module.hpp"
#include "zygote_process.hpp"

namespace vemt_host::internal {

struct ChildSetup {
  const Module* module = nullptr;
  const SandboxFilter* call_filter = nullptr;
  const ZygoteOptions* options = nullptr;
  CallMessage message;
  int descriptors[kMaxCallDescriptors] = {-1, -1, -1, -1, -1};
  int descriptor_count = 0;
  pid_t host = -1;
};

// Dies with the host, puts its descriptors in place, maps the challenge, sets its limits and
// its filter, runs the call and publishes its records; never returns.
[[noreturn]] void run_call_child(const ChildSetup& setup);

}  // namespace vemt_host::internal
