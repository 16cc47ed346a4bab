/*
 * Ends child processes in two ways: kill_and_reap kills one and blocks until it is reaped, while
 * LateReaper keeps pidfds in a mutex-guarded list, one per process through late_reaper, and polls
 * them without blocking.
 */
#include "child_reaping.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vemt_host::internal {

UniqueFd open_pidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

void kill_and_reap(pid_t pid, std::optional<int>& status) {
  // A negative pid must not reach kill, where -1 means every process the caller may signal.
  if (status || pid < 0) return;
  ::kill(pid, SIGKILL);
  int result = 0;
  while (waitpid(pid, &result, 0) < 0 && errno == EINTR) {
  }
  status = result;
}

void LateReaper::hand_over(UniqueFd pidfd) {
  const std::lock_guard lock(lock_);
  pidfds_.push_back(std::move(pidfd));
}

void LateReaper::reap_ended() {
  const std::lock_guard lock(lock_);
  std::erase_if(pidfds_, [](const UniqueFd& pidfd) {
    siginfo_t info{};
    // With WNOHANG, a child still running also gives 0 but leaves `si_pid` zero, so its pidfd
    // stays in the list for the next pass.
    const int result = waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG);
    // Reaped now, or not this process's to reap (a fork's copy, a child reaped elsewhere).
    return result == 0 ? info.si_pid != 0 : errno != EINTR;
  });
}

LateReaper& late_reaper() {
  static LateReaper reaper;
  return reaper;
}

}  // namespace vemt_host::internal
