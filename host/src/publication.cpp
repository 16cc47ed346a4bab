// The publication log: pieces of mapped memory, appended to in place, read remotely.
#include "publication.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vemt_host::internal {
namespace {

// One piece of the log; its bytes follow the header in the same mapping.
struct Chunk {
  // An address in the publisher's memory. The host gets it in a copied header and may only hand it
  // to another remote read, never follow it.
  Chunk* next;
  std::uint64_t capacity;
  std::uint64_t used;
};

// The log's root, at the same address in the host and in every publisher.
struct Log {
  std::int64_t owner;  // the process the log belongs to; any other has published nothing yet
  std::uint64_t size;  // bytes of whole records, a prefix of the chunks' bytes
  // Stays 0 until publish_final stores 1.
  std::uint64_t final;
  Chunk* first;
  Chunk* last;
};

Log g_log;

constexpr std::uint64_t kFirstChunk = 64u << 10;
constexpr std::uint64_t kLargestChunk = 64u << 20;
// More than any honest call sends; a log that claims more is not read.
constexpr std::uint64_t kMaxLogSize = std::uint64_t{1} << 30;
constexpr std::size_t kMaxChunks = 64;
// What the host copies of a log at once.
constexpr std::uint64_t kReadPiece = 1u << 20;

char* bytes_of(Chunk* chunk) noexcept {
  return reinterpret_cast<char*>(chunk + 1);
}

// Doubles the last chunk's capacity up to kLargestChunk, but gives at least `at_least`, then
// rounds up to whole pages and hands the slack to the capacity. With 4096-byte pages and a 24-byte
// header, the first chunk asks for 65536 bytes, maps 69632 and holds 69608.
Chunk* new_chunk(std::uint64_t at_least) noexcept {
  const std::uint64_t previous = g_log.last != nullptr ? g_log.last->capacity : kFirstChunk / 2;
  std::uint64_t capacity = std::max(std::min(previous * 2, kLargestChunk), at_least);
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t mapped = (capacity + sizeof(Chunk) + page - 1) / page * page;
  void* memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto* chunk = static_cast<Chunk*>(memory);
  *chunk = {.next = nullptr, .capacity = mapped - sizeof(Chunk), .used = 0};
  if (g_log.last != nullptr) {
    g_log.last->next = chunk;
  } else {
    g_log.first = chunk;
  }
  g_log.last = chunk;
  return chunk;
}

// A short read counts as a failure, so a caller never works on a half-filled buffer.
bool read_remote(pid_t pid, const void* remote, void* local, std::size_t size) {
  iovec local_span{local, size};
  iovec remote_span{const_cast<void*>(remote), size};
  return process_vm_readv(pid, &local_span, 1, &remote_span, 1, 0) == static_cast<ssize_t>(size);
}

vemt::Error unreadable(pid_t pid) {
  return vemt::Error::formatted("cannot read what process " + std::to_string(pid) +
                                " published: " + std::strerror(errno));
}

}  // namespace

void start_publication() noexcept {
  g_log = {.owner = getpid(), .size = 0, .final = 0, .first = nullptr, .last = nullptr};
}

// Fills the last chunk before mapping another, so a record may be split. The new chunk is sized
// for all that is left, so one record needs at most one new chunk.
bool publish(std::string_view record) noexcept {
  std::size_t at = 0;
  while (at < record.size()) {
    Chunk* chunk = g_log.last;
    if (chunk == nullptr || chunk->used == chunk->capacity) {
      chunk = new_chunk(record.size() - at);
      if (chunk == nullptr) return false;
    }
    const std::size_t count =
        std::min<std::uint64_t>(chunk->capacity - chunk->used, record.size() - at);
    std::memcpy(bytes_of(chunk) + chunk->used, record.data() + at, count);
    chunk->used += count;
    at += count;
  }
  // Added once for the whole record, after its last byte, so a record split over two chunks
  // appears in one step.
  std::atomic_ref(g_log.size).fetch_add(record.size(), std::memory_order_release);
  return true;
}

void publish_final() noexcept {
  // Stored before the wake, so a host that reads the log because of the wake finds it final.
  std::atomic_ref(g_log.final).store(1, std::memory_order_release);
  const char wake = 0;
  while (::write(kWakeFd, &wake, 1) < 0 && errno == EINTR) {
  }
}

vemt::Result<bool> publication_final(pid_t pid) {
  Log log{};
  if (!read_remote(pid, &g_log, &log, sizeof log)) return unreadable(pid);
  return log.owner == pid && log.final != 0;
}

vemt::Status read_publication(pid_t pid, const PublicationSink& take) {
  Log log{};
  if (!read_remote(pid, &g_log, &log, sizeof log)) return unreadable(pid);
  if (log.owner != pid) return std::nullopt;
  if (log.size > kMaxLogSize) {
    return vemt::Error::formatted("process " + std::to_string(pid) + " published " +
                                  std::to_string(log.size) + " bytes, more than the host reads");
  }
  std::string piece;
  std::uint64_t collected = 0;
  const Chunk* remote = log.first;
  for (std::size_t count = 0; collected < log.size; ++count) {
    Chunk chunk{};
    if (remote == nullptr || count == kMaxChunks ||
        !read_remote(pid, remote, &chunk, sizeof chunk)) {
      return vemt::Error::formatted("the log of process " + std::to_string(pid) + " is damaged");
    }
    const std::uint64_t end = collected + std::min(chunk.used, log.size - collected);
    for (std::uint64_t at = 0; collected < end; at += piece.size()) {
      piece.resize(std::min(kReadPiece, end - collected));
      if (!read_remote(pid, reinterpret_cast<const char*>(remote + 1) + at, piece.data(),
                       piece.size())) {
        return unreadable(pid);
      }
      collected += piece.size();
      if (!take(piece)) return std::nullopt;
    }
    remote = chunk.next;
  }
  return std::nullopt;
}

}  // namespace vemt_host::internal
