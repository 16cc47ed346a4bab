// What a sandboxed process (the zygote, a call's child) tells the host, kept in its own memory
// and read by the host with process_vm_readv.
//
// No descriptor carries these bytes, so module code has no way to add to them or to cut them
// short through any system call it may make: the log lives in memory of the host runtime whose
// address module code is never given. The publishing process appends records (call_records.hpp)
// to the log, marks it final when it has said everything, wakes the host through a descriptor
// that carries no data (see kWakeFd), and stops. The host reads the log at the same address in
// the publisher (every such process is a fork of the host), believes it only once it is final,
// and then ends the publisher.
//
// Appending is async-signal-safe and never allocates from the heap: the log's pieces are
// mappings of their own, which are never moved or released while the process lives. The
// published size grows only once the bytes it covers are written, so a reader that looks while
// the publisher still runs (a call past its deadline) sees whole records only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "vemt/error.hpp"

namespace vemt_host::internal {

// The descriptor through which a publisher wakes the host. It carries no data: the host only
// takes it as a reason to read the log again, so bytes that module code writes there cost an
// early look and nothing else. The sandbox keeps module code from closing it.
inline constexpr int kWakeFd = 3;

// In the publishing process.
// Starts an empty log that belongs to this process (a fork inherits its parent's log).
void start_publication() noexcept;
// Appends `record`; false when no memory could be mapped for it.
bool publish(std::string_view record) noexcept;
// Marks the log complete and wakes the host.
void publish_final() noexcept;

// In the host, on process `pid`, a fork of this process. A process that has not started its
// own log yet has published nothing.
// Whether the log is final: the process has said everything it will say.
vemt::Result<bool> publication_final(pid_t pid);
// Hands the bytes of the log to `take` in pieces of bounded size, in order, until the log ends
// or `take` returns false; so the reader decides, record by record, how much of a log it holds.
// Fails when the log cannot be read to its end.
using PublicationSink = std::function<bool(std::string_view bytes)>;
vemt::Status read_publication(pid_t pid, const PublicationSink& take);

}  // namespace vemt_host::internal
