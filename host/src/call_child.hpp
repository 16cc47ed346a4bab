// The child process of one isolated call.
#pragma once

#include "sandbox.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/isolated_call.hpp"
#include "vemt_host/module.hpp"

namespace vemt_host::internal {

// Exit statuses by which the child says how it ended; the parent reads them together with the
// records, and treats any other status as the module's own.
inline constexpr int kChildFinished = 0;
inline constexpr int kChildRefused = 90;
inline constexpr int kChildBlocked = 91;
inline constexpr int kChildSetupFailed = 92;

struct ChildSetup {
  const Module* module = nullptr;
  const vemt_challenges::knapsack::Challenge* challenge = nullptr;
  const CallRequest* request = nullptr;
  const IsolationOptions* options = nullptr;
  const SandboxFilter* filter = nullptr;  // null: no sandbox
  int record_fd = -1;                     // write end of the record pipe
  int output_fd = -1;  // write end of the pipe that becomes the module's standard output
};

// Applies the limits, runs the call, sends its records and ends the child.
[[noreturn]] void run_call_child(const ChildSetup& setup);

}  // namespace vemt_host::internal
