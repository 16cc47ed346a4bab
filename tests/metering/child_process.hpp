// Running a piece of a test in a forked child, for outcomes that end the process (fuel
// exhaustion exits with status 87) and for checks that must hold in a fresh process.
#pragma once

#include <functional>
#include <string>

namespace vemt_metering_test {

struct ChildOutcome {
  bool exited = false;  // ended through exit or a return, not a signal
  int status = -1;      // the exit status, or the signal number
  std::string output;   // everything the child wrote to standard output
};

// Runs `body` in a child process with standard output captured. A child whose body returns
// exits with status 0 without running exit handlers.
ChildOutcome run_in_child(const std::function<void()>& body);

// The exhaustion report's exact text for `signature`.
std::string exhaustion_report(unsigned long signature);

}  // namespace vemt_metering_test
