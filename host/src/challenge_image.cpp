// Writing a challenge image in the host and mapping it in a call's child.
#include "challenge_image.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace vemt_host::internal {
namespace {

using vemt_challenges::knapsack::Challenge;

constexpr std::uint64_t kImageMagic = 0x31656d69'746d6576;  // "vemtime1"

// Written and read as raw bytes. It is 80 bytes long, a multiple of 8, so what follows is aligned
// for its type: the 64-bit row lengths first, then the 32-bit weights, values and cells of all
// rows, back to back.
struct Header {
  std::uint64_t magic;
  std::uint8_t seed[32];
  std::uint64_t num_items;
  std::uint64_t max_weight;
  std::uint64_t weights;  // counts of the arrays that follow
  std::uint64_t values;
  std::uint64_t rows;
};

// The host's vectors and the child's agree on what a vector is: three pointers (first, end,
// end of storage), which borrowed() writes and then checks through the vector's own view.
static_assert(sizeof(std::vector<std::uint32_t>) == 3 * sizeof(std::uint32_t*));
static_assert(sizeof(std::vector<std::vector<std::int32_t>>) ==
              3 * sizeof(std::vector<std::int32_t>*));

// Makes an empty vector point at memory it does not own by overwriting its three pointers; its
// capacity then equals its size. Such a vector must never be destroyed or grown, as it would hand
// the borrowed address to its allocator. The final comparison checks that the library really keeps
// the pointers in this order.
template <class T>
bool borrow(std::vector<T>& vector, const T* data, std::size_t count) {
  T* first = const_cast<T*>(data);
  T* const pointers[3] = {first, first + count, first + count};
  std::memcpy(static_cast<void*>(&vector), pointers, sizeof pointers);
  return vector.data() == first && vector.size() == count;
}

// Reports errno, so it has to be called before anything else can change it.
vemt::Error image_error(std::string_view what) {
  return vemt::Error::formatted("cannot share the challenge with the call's child: " +
                                std::string(what) + ": " + std::strerror(errno));
}

// Repeats after short writes and interrupted calls, and moves `at` forward, so that successive
// calls lay their data end to end. A size of 0 writes nothing and succeeds, as for an empty row.
bool write_at(int fd, const void* bytes, std::size_t size, off_t& at) {
  const char* next = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t written = pwrite(fd, next, size, at);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    next += written;
    size -= static_cast<std::size_t>(written);
    at += written;
  }
  return true;
}

}  // namespace

vemt::Result<UniqueFd> write_challenge_image(const Challenge& challenge) {
  UniqueFd fd(memfd_create("vemt-challenge", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.is_open()) return image_error("memfd_create");
  Header header{.magic = kImageMagic,
                .seed = {},
                .num_items = challenge.num_items,
                .max_weight = challenge.max_weight,
                .weights = challenge.weights.size(),
                .values = challenge.values.size(),
                .rows = challenge.interaction_values.size()};
  std::memcpy(header.seed, challenge.seed.data(), sizeof header.seed);
  std::vector<std::uint64_t> row_lengths;
  row_lengths.reserve(challenge.interaction_values.size());
  for (const std::vector<std::int32_t>& row : challenge.interaction_values) {
    row_lengths.push_back(row.size());
  }
  off_t at = 0;
  bool written = write_at(fd.get(), &header, sizeof header, at) &&
                 write_at(fd.get(), row_lengths.data(), row_lengths.size() * 8, at) &&
                 write_at(fd.get(), challenge.weights.data(), challenge.weights.size() * 4, at) &&
                 write_at(fd.get(), challenge.values.data(), challenge.values.size() * 4, at);
  for (const std::vector<std::int32_t>& row : challenge.interaction_values) {
    written = written && write_at(fd.get(), row.data(), row.size() * 4, at);
  }
  if (!written) return image_error("write");
  // Sealing comes last because it refuses later writes, and it needs the file to have been created
  // with MFD_ALLOW_SEALING. The fixed size matters to the child: reading a mapped page beyond the
  // end of a shortened file would raise SIGBUS.
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return image_error("seal");
  }
  return fd;
}

vemt::Result<MappedChallenge> map_challenge_image(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return image_error("fstat");
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size < sizeof(Header)) return vemt::Error::fixed("the challenge image is truncated");
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return image_error("mmap");
  const auto* bytes = static_cast<const char*>(mapped);
  Header header;
  std::memcpy(&header, bytes, sizeof header);
  const std::uint64_t fixed =
      sizeof header + header.rows * 8 + (header.weights + header.values) * 4;
  if (header.magic != kImageMagic || header.rows > size / 8 || fixed > size) {
    return vemt::Error::fixed("the challenge image is damaged");
  }
  const auto* row_lengths = reinterpret_cast<const std::uint64_t*>(bytes + sizeof header);
  const auto* weights = reinterpret_cast<const std::uint32_t*>(row_lengths + header.rows);
  const auto* values = weights + header.weights;
  const auto* cells = reinterpret_cast<const std::int32_t*>(values + header.values);

  // The record and its rows' vectors: never destroyed, so never releasing what they borrow.
  alignas(Challenge) static unsigned char storage[sizeof(Challenge)];
  // The storage is one static buffer, so a process can hold one such record: a second call would
  // build over the first.
  auto* challenge = new (storage) Challenge;
  std::memcpy(challenge->seed.data(), header.seed, sizeof header.seed);
  challenge->num_items = header.num_items;
  challenge->max_weight = static_cast<std::uint32_t>(header.max_weight);
  using Row = std::vector<std::int32_t>;
  void* rows_memory = nullptr;
  // A mapping of length 0 fails with EINVAL, so a challenge without rows keeps a null pointer,
  // which borrow() accepts with a count of 0.
  if (header.rows > 0) {
    rows_memory = mmap(nullptr, header.rows * sizeof(Row), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (rows_memory == MAP_FAILED) return image_error("mmap");
  }
  auto* rows = static_cast<Row*>(rows_memory);
  std::uint64_t cell = 0;
  bool borrowed = borrow(challenge->weights, weights, header.weights) &&
                  borrow(challenge->values, values, header.values);
  for (std::uint64_t i = 0; borrowed && i < header.rows; ++i) {
    // Compared by subtraction, so that a huge length cannot wrap a sum. With 2 rows, 2 weights and
    // 2 values, `fixed` is 80 + 16 + 16 = 112; a file of 116 bytes then has room for one cell, so
    // row lengths of 0 and 1 pass, while 0 and 2 are refused.
    if (row_lengths[i] > (size - fixed) / 4 - cell) {
      return vemt::Error::fixed("the challenge image is damaged");
    }
    new (&rows[i]) Row;
    borrowed = borrow(rows[i], cells + cell, row_lengths[i]);
    cell += row_lengths[i];
  }
  if (!borrowed || !borrow(challenge->interaction_values, rows, header.rows)) {
    return vemt::Error::fixed("this build's vectors are not three pointers");
  }
  // The child adds this figure to the address space in use before it sets its limit, so the
  // challenge does not use up the module's grant. With vectors of 24 bytes, 1,000 rows add 24,000
  // bytes to the image's size.
  return MappedChallenge{.challenge = challenge, .mapped_bytes = size + header.rows * sizeof(Row)};
}

}  // namespace vemt_host::internal
