// The records a sandboxed process (a call's child, the zygote) publishes for the host
// (publication.hpp), and the host's reader of them.
//
// A record is one kind byte, a 32-bit payload length and the payload; numbers are 64-bit, in
// the machine's byte order (host and publisher are one program on one machine). The host
// treats the log as untrusted: a record of an unknown kind or a malformed payload ends the
// reading and marks the log broken, it never reads past what arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry_call.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/module.hpp"

namespace vemt_host::internal {

enum class RecordKind : std::uint8_t {
  solution = 1,         // the item indices of one solution
  result = 2,           // meters at return, then the error message if there is one
  ending_meters = 3,    // the meters as committed when the call ended early (exhaustion,
                        // refused allocation, blocked system call)
  refused = 4,          // size of the allocation request the module could not get
  blocked_call = 5,     // number of the system call the sandbox trapped
  extra = 6,            // the bytes of the child-side hook
  fatal_signal = 7,     // the signal that ended the process (a fault, or one it sent itself)
  exit_status = 8,      // the status the module passed to exit
  host_failure = 9,     // what failed in the host's own code in the process, as text
  loaded = 10,          // the zygote loaded the module (no payload)
  load_refused = 11,    // the dynamic loader refused the file, as text
  solution_limit = 12,  // the bound a solution would have passed: 1 for items, 0 for the count,
                        // then the bound
  uncounted = 13,       // bytes the allocator was asked for during the call beyond the module's
                        // count
};

struct Meters {
  std::int64_t fuel_remaining = 0;
  std::uint64_t runtime_signature = 0;
  MemoryCounters memory;
};

// Encoding, in the child.
std::string solution_record(const vemt_challenges::knapsack::Solution& solution);
std::string result_record(const Meters& meters, const std::optional<std::string>& error_message);
std::string number_record(RecordKind kind, std::uint64_t number);
std::string text_record(RecordKind kind, std::string_view text);

// The words of a record of fixed size (at most kMaxFixedWords), built without allocating, for
// the child's handlers that run inside module code: in a signal handler or with the heap full.
inline constexpr std::size_t kMaxFixedWords = 5;
inline constexpr std::size_t kMaxFixedRecord = 1 + 4 + 8 * kMaxFixedWords;
std::size_t fixed_record(RecordKind kind, const std::uint64_t* words, std::size_t count,
                         char (&out)[kMaxFixedRecord]) noexcept;
// The meters as five words, for fixed_record(RecordKind::ending_meters, ...).
void meter_words(const Meters& meters, std::uint64_t (&words)[kMaxFixedWords]) noexcept;
std::string extra_record(std::string_view bytes);

// What the parent learnt from the stream.
struct ChildReport {
  std::vector<vemt_challenges::knapsack::Solution> solutions;
  std::optional<Meters> result;
  std::optional<std::string> error_message;
  std::optional<Meters> ending_meters;
  std::optional<std::uint64_t> refused_bytes;
  std::optional<std::uint64_t> uncounted_bytes;
  std::optional<int> blocked_call;
  std::optional<std::string> extra;
  std::optional<int> fatal_signal;
  std::optional<int> exit_status;
  std::optional<std::string> host_failure;
  bool loaded = false;
  std::optional<std::string> load_refused;
  // The bound the solutions passed: as the child said, or as the reader found.
  std::optional<PassedLimit> passed_limit;
  bool broken = false;  // the stream held something that is not a well-formed record
};

// Reads records from the bytes as they arrive, in any pieces. With a counter, it counts each
// solution by its record's header, before it holds any of the record: the first one that passes
// a bound stops the reading, so no log makes the reader hold more than the limits allow.
class RecordReader {
 public:
  RecordReader() = default;
  explicit RecordReader(const SolutionCounter& counter) : counter_(counter) {}

  void feed(std::string_view bytes);
  // Whether the reader takes no more bytes: the log is broken, or passed a bound.
  bool stopped() const noexcept { return report_.broken || report_.passed_limit.has_value(); }
  const ChildReport& report() const noexcept { return report_; }
  ChildReport& report() noexcept { return report_; }
  // Bytes of an unfinished record at the end of the stream also make it broken.
  void finish();
  // For a stream that could not be read to its end.
  void mark_broken() noexcept { report_.broken = true; }

 private:
  bool take(RecordKind kind, std::string_view payload);
  // Counts a solution record by its length, once, as soon as its header is there.
  bool admit(RecordKind kind, std::uint32_t length);
  std::string pending_;
  std::optional<SolutionCounter> counter_;
  bool admitted_ = false;  // the record at the front of `pending_` has been counted
  ChildReport report_;
};

}  // namespace vemt_host::internal
