// Encoding and reading of the records between a call's child and its parent.
#include "call_records.hpp"

#include <algorithm>
#include <cstring>

namespace vemt_host::internal {
namespace {

using vemt_challenges::knapsack::Solution;

// Far above any real record (a solution of eight million items), far below what would hurt
// the parent to buffer.
constexpr std::uint32_t kMaxPayload = 64u << 20;
// A record starts with one byte for its kind and four for the length of its payload, so the
// payload begins at offset 5. Nothing after the kind is aligned, which is why lengths and words
// are copied with memcpy.
constexpr std::size_t kHeaderSize = 1 + sizeof(std::uint32_t);

// Appends the word's eight bytes in the machine's own byte order, which is the order
// WordReader::word copies them back in.
void append_word(std::string& out, std::uint64_t word) {
  char bytes[sizeof word];
  std::memcpy(bytes, &word, sizeof word);
  out.append(bytes, sizeof word);
}

std::string record(RecordKind kind, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  out.push_back(static_cast<char>(kind));
  const auto length = static_cast<std::uint32_t>(payload.size());
  char bytes[sizeof length];
  std::memcpy(bytes, &length, sizeof length);
  out.append(bytes, sizeof length);
  out.append(payload);
  return out;
}

// The order current, total, peak is the one WordReader::memory reads; change both together.
void append_memory(std::string& out, const MemoryCounters& memory) {
  append_word(out, static_cast<std::uint64_t>(memory.current));
  append_word(out, static_cast<std::uint64_t>(memory.total));
  append_word(out, static_cast<std::uint64_t>(memory.peak));
}

// Reads 64-bit words off the front of a payload.
class WordReader {
 public:
  explicit WordReader(std::string_view payload) : rest_(payload) {}
  // A remainder shorter than eight bytes gives nullopt and is left as it is, so once one read
  // fails every later one fails too. Callers can therefore read all their fields first and check
  // them afterwards.
  std::optional<std::uint64_t> word() {
    if (rest_.size() < sizeof(std::uint64_t)) return std::nullopt;
    std::uint64_t value = 0;
    std::memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
    return value;
  }
  std::optional<std::int64_t> signed_word() {
    const std::optional<std::uint64_t> value = word();
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
  }
  std::optional<MemoryCounters> memory() {
    const auto current = signed_word();
    const auto total = signed_word();
    const auto peak = signed_word();
    if (!current || !total || !peak) return std::nullopt;
    return MemoryCounters{.current = *current, .total = *total, .peak = *peak};
  }
  std::string_view rest() const noexcept { return rest_; }

 private:
  std::string_view rest_;
};

std::optional<Solution> read_solution(std::string_view payload) {
  WordReader reader(payload);
  const std::optional<std::uint64_t> count = reader.word();
  // The count must match the bytes that follow: a count of 3 needs exactly 24. Dividing the size,
  // rather than multiplying the count, cannot overflow, and the check keeps the reserve below
  // within what was received. It also makes each dereference in the loop valid.
  if (!count || *count != reader.rest().size() / sizeof(std::uint64_t) ||
      reader.rest().size() % sizeof(std::uint64_t) != 0) {
    return std::nullopt;
  }
  Solution solution;
  solution.items.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) solution.items.push_back(*reader.word());
  return solution;
}

}  // namespace

std::string solution_record(const Solution& solution) {
  std::string payload;
  payload.reserve(sizeof(std::uint64_t) * (1 + solution.items.size()));
  // The count comes first, so two items make a payload of 24 bytes and a record of 29.
  append_word(payload, solution.items.size());
  for (const std::uint64_t item : solution.items) append_word(payload, item);
  return record(RecordKind::solution, payload);
}

std::string result_record(const Meters& meters, const std::optional<std::string>& error_message) {
  std::string payload;
  append_word(payload, static_cast<std::uint64_t>(meters.fuel_remaining));
  append_word(payload, meters.runtime_signature);
  append_memory(payload, meters.memory);
  // The flag tells an empty error message from none at all. It ends six fixed words, 48 bytes, and
  // the message takes whatever follows.
  append_word(payload, error_message.has_value() ? 1 : 0);
  if (error_message) payload += *error_message;
  return record(RecordKind::result, payload);
}

// Builds the record in the caller's buffer without allocating, which suits callers such as
// refuse_allocation. Returns the bytes used: one word gives 5 + 8 = 13.
std::size_t fixed_record(RecordKind kind, const std::uint64_t* words, std::size_t count,
                         char (&out)[kMaxFixedRecord]) noexcept {
  // Words past the maximum are dropped.
  count = std::min(count, kMaxFixedWords);
  out[0] = static_cast<char>(kind);
  const auto length = static_cast<std::uint32_t>(count * sizeof(std::uint64_t));
  std::memcpy(out + 1, &length, sizeof length);
  std::memcpy(out + kHeaderSize, words, length);
  return kHeaderSize + length;
}

// Fills the words in the order that take reads an ending_meters record: fuel, signature, then the
// three memory counters.
void meter_words(const Meters& meters, std::uint64_t (&words)[kMaxFixedWords]) noexcept {
  words[0] = static_cast<std::uint64_t>(meters.fuel_remaining);
  words[1] = meters.runtime_signature;
  words[2] = static_cast<std::uint64_t>(meters.memory.current);
  words[3] = static_cast<std::uint64_t>(meters.memory.total);
  words[4] = static_cast<std::uint64_t>(meters.memory.peak);
}

std::string number_record(RecordKind kind, std::uint64_t number) {
  std::string payload;
  append_word(payload, number);
  return record(kind, payload);
}

std::string extra_record(std::string_view bytes) {
  return record(RecordKind::extra, bytes);
}

std::string text_record(RecordKind kind, std::string_view text) {
  return record(kind, text);
}

// Input may be cut anywhere, even inside a header. Whole records are consumed by moving `at`
// forward, and an unfinished one stays at the front of pending_ for the next call.
void RecordReader::feed(std::string_view bytes) {
  if (stopped()) return;
  pending_.append(bytes);
  std::size_t at = 0;
  while (!stopped() && pending_.size() - at >= kHeaderSize) {
    const auto kind = static_cast<RecordKind>(pending_[at]);
    std::uint32_t length = 0;
    std::memcpy(&length, pending_.data() + at + 1, sizeof length);
    // Checked on the header alone, so a huge length is refused before its payload is buffered.
    if (length > kMaxPayload) {
      report_.broken = true;
      break;
    }
    // A solution is counted as soon as its header is here, before its payload. admitted_ keeps
    // that across calls, since a record arriving in several pieces would otherwise be counted once
    // for each piece.
    if (!admitted_ && !admit(kind, length)) break;
    admitted_ = true;
    if (pending_.size() - at - kHeaderSize < length) break;
    if (!take(kind, std::string_view(pending_).substr(at + kHeaderSize, length))) {
      report_.broken = true;
      break;
    }
    admitted_ = false;
    at += kHeaderSize + length;
  }
  // Erased once after the loop, so that many small records in one piece do not each shift the rest
  // of the buffer.
  pending_.erase(0, at);
  if (stopped()) pending_.clear();
}

// Works out a solution's items from the payload length: 24 bytes are three words, one of them the
// count, leaving two items. A length below one word is refused first, as the subtraction would
// wrap.
bool RecordReader::admit(RecordKind kind, std::uint32_t length) {
  if (kind != RecordKind::solution || !counter_) return true;
  if (length < sizeof(std::uint64_t) || length % sizeof(std::uint64_t) != 0) {
    report_.broken = true;
    return false;
  }
  report_.passed_limit = counter_->take(length / sizeof(std::uint64_t) - 1);
  return !report_.passed_limit;
}

// Bytes left at the end are a record cut short. When feed stops early it empties pending_, so a
// passed limit is not also reported as broken here.
void RecordReader::finish() {
  if (!pending_.empty()) report_.broken = true;
  pending_.clear();
}

// Stores one complete payload in the report; false means it is malformed, and feed then marks the
// report broken. Solutions accumulate in the order they arrive.
bool RecordReader::take(RecordKind kind, std::string_view payload) {
  WordReader reader(payload);
  switch (kind) {
    case RecordKind::solution: {
      std::optional<Solution> solution = read_solution(payload);
      if (!solution) return false;
      report_.solutions.push_back(std::move(*solution));
      return true;
    }
    case RecordKind::result: {
      const auto fuel = reader.signed_word();
      const auto signature = reader.word();
      const auto memory = reader.memory();
      const auto has_error = reader.word();
      if (!fuel || !signature || !memory || !has_error || *has_error > 1) return false;
      report_.result =
          Meters{.fuel_remaining = *fuel, .runtime_signature = *signature, .memory = *memory};
      if (*has_error == 1) report_.error_message = std::string(reader.rest());
      return true;
    }
    case RecordKind::ending_meters: {
      const auto fuel = reader.signed_word();
      const auto signature = reader.word();
      const auto memory = reader.memory();
      if (!fuel || !signature || !memory) return false;
      report_.ending_meters =
          Meters{.fuel_remaining = *fuel, .runtime_signature = *signature, .memory = *memory};
      return true;
    }
    case RecordKind::refused:
      report_.refused_bytes = reader.word();
      return report_.refused_bytes.has_value();
    case RecordKind::uncounted:
      report_.uncounted_bytes = reader.word();
      return report_.uncounted_bytes.has_value();
    case RecordKind::blocked_call: {
      const auto number = reader.word();
      if (!number) return false;
      report_.blocked_call = static_cast<int>(*number);
      return true;
    }
    case RecordKind::extra:
      report_.extra = std::string(payload);
      return true;
    case RecordKind::fatal_signal:
    case RecordKind::exit_status: {
      const auto number = reader.word();
      // on_module_exit publishes only the low byte of a status, so a larger number is malformed.
      if (!number || *number > 255) return false;
      (kind == RecordKind::fatal_signal ? report_.fatal_signal : report_.exit_status) =
          static_cast<int>(*number);
      return true;
    }
    case RecordKind::host_failure:
      report_.host_failure = std::string(payload);
      return true;
    case RecordKind::loaded:
      report_.loaded = true;
      // This kind carries no payload, so any byte in it makes the record malformed.
      return payload.empty();
    case RecordKind::load_refused:
      report_.load_refused = std::string(payload);
      return true;
    case RecordKind::solution_limit: {
      // The words are in the order end_past_limit writes them: 1 and 500 mean the bound of 500
      // items was passed, 0 and 500 that of 500 solutions.
      const auto items = reader.word();
      const auto bound = reader.word();
      if (!items || !bound || *items > 1) return false;
      report_.passed_limit = PassedLimit{.items = *items == 1, .bound = *bound};
      return true;
    }
  }
  // The kind is cast from a raw byte, so a value matching no case ends up here and counts as
  // malformed.
  return false;
}

}  // namespace vemt_host::internal
