// The zygote: a process forked from the host before any module code is mapped. It confines
// itself (limits, file-system ruleset, the loading filter), loads the module, publishes how the
// load went, and then forks one child per call on the host's request, never calling the module
// itself.
//
// Requests come over a socket as one message each: a fixed header and the descriptors of the
// call (see CallMessage). The zygote answers with the child's process id. The host believes the
// zygote's answers only once the load is over, when no module code runs in the zygote any more,
// and it throws away whatever reached the socket before.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "vemt_host/isolated_call.hpp"

namespace vemt_host::internal {

// The zygote's descriptors besides standard output and error (publication.hpp has kWakeFd).
inline constexpr int kChannelFd = 4;
// The zygote's /proc/PID/statm, opened before its files are confined: a child reads the size
// of the address space it was forked with there.
inline constexpr int kStatmFd = 5;

enum class CallKind : std::uint8_t { entry_point = 1, help = 2 };

// The header of a request; the message also carries, in this order, the write ends of the
// child's standard output, standard error and wake pipe, then a memory file with the
// hyperparameter text when `has_text`, then the challenge image for entry_point.
struct CallMessage {
  CallKind kind = CallKind::entry_point;
  bool sandbox = true;
  bool has_text = false;
  bool has_memory_limit = false;
  std::int64_t budget = 0;
  std::uint64_t memory_limit = 0;
  std::uint64_t cpu_seconds = 0;  // 0: no limit
  // The bounds of SolutionLimits for this call's challenge.
  std::uint64_t max_solutions = 0;
  std::uint64_t max_solution_items = 0;
};
inline constexpr int kMaxCallDescriptors = 5;

struct CallAnswer {
  pid_t pid = -1;
  int error = 0;  // errno of a fork that failed
};

struct ZygoteSetup {
  std::string module_path;
  pid_t host = -1;
  int channel = -1;
  int wake = -1;
  int output = -1;  // where load-time code's standard output and error go
  const ZygoteOptions* options = nullptr;
};

[[noreturn]] void run_zygote(const ZygoteSetup& setup);

}  // namespace vemt_host::internal
