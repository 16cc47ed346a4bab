// Ending and reaping the host's sandboxed processes.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <vector>

#include "unique_fd.hpp"

namespace vemt_host::internal {

UniqueFd open_pidfd(pid_t pid);

// Kills `pid` and waits for it, unless `status` already says how it ended; then it does.
void kill_and_reap(pid_t pid, std::optional<int>& status);

// Children killed once their log was final, reaped when a later call starts: the kernel's
// teardown of a child then overlaps the host's next work instead of holding it up. Each is held
// by its pidfd, which names that process alone, also after some other wait of the host reaped
// it.
class LateReaper {
 public:
  void hand_over(UniqueFd pidfd);
  void reap_ended();

 private:
  std::mutex lock_;
  std::vector<UniqueFd> pidfds_;
};

LateReaper& late_reaper();

}  // namespace vemt_host::internal
