/*
 * Forks, points the child's standard output at a pipe, and collects in the parent what the child
 * writes and how it ended.
 */
#include "child_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vemt_metering_test {

ChildOutcome run_in_child(const std::function<void()>& body) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  // The child's exit flushes every stdio buffer it inherited; flush them here first.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(pipe_ends[0]);
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[1]);
    body();
    // _exit does not flush stdio buffers, so without this the buffered output would be lost.
    std::fflush(stdout);
    _exit(0);
  }
  // While the parent held a write end, read would never report end of file.
  close(pipe_ends[1]);
  ChildOutcome outcome;
  char buffer[4096];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    outcome.output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  int status = 0;
  // Comes after the reading, because a child blocked on a full pipe would never exit.
  waitpid(child, &status, 0);
  outcome.exited = WIFEXITED(status);
  outcome.status = outcome.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return outcome;
}

std::string exhaustion_report(unsigned long signature) {
  return "\nRuntime signature: " + std::to_string(signature) + "\n";
}

}  // namespace vemt_metering_test
