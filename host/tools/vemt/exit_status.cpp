/*
 * Maps the way a call ended to the exit status of the command, one case per ending.
 */
#include "exit_status.hpp"

#include "vemt/abi.hpp"

namespace vemt_cli {

int exit_status(vemt_host::Ending ending) noexcept {
  using vemt_host::Ending;
  switch (ending) {
    case Ending::ok:
      return kExitSuccess;
    case Ending::error:
      return kExitFailure;
    case Ending::out_of_fuel:
      return vemt::kFuelExhaustedExitStatus;
    case Ending::crashed:
      return kExitCrashed;
    case Ending::timed_out:
      return kExitTimedOut;
    case Ending::memory_limit:
      return kExitMemoryLimit;
    case Ending::tampered:
      return kExitTampered;
    case Ending::sandbox:
      return kExitSandbox;
    case Ending::load_failed:
      return kExitLoadFailed;
    case Ending::child_failed:
      return kExitChildFailed;
    case Ending::solution_limit:
      return kExitSolutionLimit;
  }
  // Reached only by a value that matches no case, which then reports a crash and not success.
  // Without a default label, compilers can warn about an enumerator left out above.
  return kExitCrashed;
}

}  // namespace vemt_cli
