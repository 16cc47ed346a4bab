// Watching a sandboxed process's publication until its log is final.
#pragma once

#include <sys/types.h>

#include "call_records.hpp"
#include "unique_fd.hpp"
#include "vemt/error.hpp"

namespace vemt_host::internal {

// How often a process that closed its wake descriptor is looked at.
inline constexpr int kLookIntervalMs = 5;

// Watches a sandboxed process's publication: woken through its wake pipe, or looked at every
// few milliseconds once the process closed that pipe. The log is read into `reader` once, when
// it is final (or, for a call past its deadline, as far as it got).
struct PublicationWatch {
  pid_t pid = -1;
  UniqueFd wake;
  bool wake_closed = false;
  bool final = false;
  internal::RecordReader reader;

  // Reads the log when there is a reason to; true once it is final.
  bool look();
  bool look_now();
  // What a process that never said it was done published so far.
  void read_partial();

 private:
  vemt::Status read();
};

}  // namespace vemt_host::internal
