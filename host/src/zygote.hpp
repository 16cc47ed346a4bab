// The host's hold on a zygote: the process it started, the channel it asks for children on, and
// how the load went.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

#include "unique_fd.hpp"
#include "vemt_host/isolated_call.hpp"

namespace vemt_host {

struct Zygote::Process {
  // The process that loaded the zygote, the only one it serves: the zygote's children are that
  // process's children.
  pid_t owner = -1;
  std::string module_path;
  ZygoteOptions options;
  pid_t pid = -1;
  internal::UniqueFd exited;  // a pidfd: readable once the zygote has ended
  internal::UniqueFd channel;
  std::optional<int> wait_status;
  std::optional<std::string> load_failure;
  // One request and its answer at a time on the channel.
  std::mutex channel_lock;
  // The zygote of a process forked from the owner (a batch worker), loaded on its first call.
  std::optional<vemt::Result<Zygote>> in_fork;
  pid_t in_fork_owner = -1;

  ~Process();
};

}  // namespace vemt_host
