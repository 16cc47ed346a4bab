// Exit statuses of the vemt command, for every subcommand.
#pragma once

#include "vemt_host/outcome.hpp"

namespace vemt_cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // the module, or the evaluation, returned an error
inline constexpr int kExitUsage = 2;    // bad usage or input

// Exit statuses of the call endings beyond 0 (ok), 1 (error) and 87 (out_of_fuel).
inline constexpr int kExitCrashed = 3;
inline constexpr int kExitTimedOut = 4;
inline constexpr int kExitMemoryLimit = 5;
inline constexpr int kExitTampered = 6;
inline constexpr int kExitSandbox = 7;
inline constexpr int kExitLoadFailed = 8;
inline constexpr int kExitChildFailed = 9;
inline constexpr int kExitSolutionLimit = 10;

// A batch stopped by an interrupt (128 + SIGINT, as a shell reports it).
inline constexpr int kExitInterrupted = 130;

// The status of a command that made one call and ended as it did.
int exit_status(vemt_host::Ending ending) noexcept;

}  // namespace vemt_cli
