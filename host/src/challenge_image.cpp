// Writing a challenge image in the host and mapping it in a call's child.
#include "challenge_image.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vemt_host::internal {
namespace {

using vemt_challenges::knapsack::Challenge;
using Row = std::vector<std::int32_t>;

// map_challenge_image compares this before it uses the record, so a file with other contents is
// refused instead of having its bytes taken for pointers.
constexpr std::uint64_t kImageMagic = 0x32656d69'746d6576;  // "vemtime2"

struct Header {
  std::uint64_t magic;
  std::uint64_t address;  // where the image's vectors expect it to be mapped
  std::uint64_t size;     // bytes of the whole image
  std::uint64_t rows;     // vectors of rows that follow the record
};

// Rounds up to the next multiple of `alignment`, which must not be zero: with alignment 8, offset
// 33 gives 40 / 8 * 8 = 40, and 32 stays 32.
constexpr std::size_t align_up(std::size_t offset, std::size_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

constexpr std::size_t kRecordAt = align_up(sizeof(Header), alignof(Challenge));
// The part before this offset has the same size in every image, so map_challenge_image can demand
// it of a file before it reads the header.
constexpr std::size_t kRowsAt = align_up(kRecordAt + sizeof(Challenge), alignof(Row));

// A vector is three pointers (first, end, end of storage): the image stores them as words.
static_assert(sizeof(std::vector<std::uint32_t>) == 3 * sizeof(std::uint64_t));
// The sizes say nothing about the order of the three words; reads_three_words probes that at run
// time.
static_assert(sizeof(Row) == 3 * sizeof(std::uint64_t));
static_assert(sizeof(std::vector<Row>) == 3 * sizeof(std::uint64_t));
static_assert(sizeof(std::uintptr_t) == sizeof(std::uint64_t));

// Where each part of an image starts, as offsets from its first byte.
struct Layout {
  std::uint64_t rows;
  std::uint64_t weights_at;
  std::uint64_t values_at;
  std::uint64_t cells_at;
  std::uint64_t size;
};

// The parts follow each other without gaps, in the order write_challenge_image writes them. With 3
// weights, 3 values and rows of 0, 1 and 2 cells, the weights start at kRowsAt + 72, the values at
// + 84, the cells at + 96, and the image ends at + 108. The row vectors keep `weights_at` a
// multiple of 8, and the 4-byte elements after it need no padding.
Layout layout_of(const Challenge& challenge) {
  std::uint64_t cells = 0;
  for (const Row& row : challenge.interaction_values) cells += row.size();
  Layout layout{};
  layout.rows = challenge.interaction_values.size();
  layout.weights_at = kRowsAt + layout.rows * sizeof(Row);
  layout.values_at = layout.weights_at + challenge.weights.size() * sizeof(std::uint32_t);
  layout.cells_at = layout.values_at + challenge.values.size() * sizeof(std::uint32_t);
  layout.size = layout.cells_at + cells * sizeof(std::int32_t);
  return layout;
}

// The offsets of the record's three vectors within the record.
struct VectorOffsets {
  std::size_t weights;
  std::size_t values;
  std::size_t rows;
};

// Measured on a live record, so the offsets follow the order and padding of this build's
// `Challenge`.
VectorOffsets vector_offsets() {
  const Challenge record;
  const auto offset = [&record](const void* member) {
    return static_cast<std::size_t>(static_cast<const char*>(member) -
                                    reinterpret_cast<const char*>(&record));
  };
  return {offset(&record.weights), offset(&record.values), offset(&record.interaction_values)};
}

// End and end of storage are the same, so the vector has no spare capacity: `first` 0x1000 with 3
// elements of 4 bytes gives 0x1000, 0x100c, 0x100c. An empty vector gets three equal words.
void put_vector(char* at, std::uint64_t first, std::uint64_t count, std::size_t element_size) {
  const std::uint64_t end = first + count * element_size;
  const std::uint64_t words[3] = {first, end, end};
  std::memcpy(at, words, sizeof words);
}

// Adds `delta` to each of `count` words at `at`: pointers moved with what they point to.
void shift_words(char* at, std::size_t count, std::uint64_t delta) {
  for (std::size_t i = 0; i < count; ++i, at += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    word += delta;
    std::memcpy(at, &word, sizeof word);
  }
}

// Whether this build's vectors read three words as put_vector writes them.
template <class T>
bool reads_three_words() {
  static const T element{};
  std::vector<T> probe;
  // The probe's own bytes are kept and put back before it is destroyed; otherwise its destructor
  // would try to free `element`, which no allocator handed out.
  unsigned char empty[sizeof probe];
  std::memcpy(empty, static_cast<void*>(&probe), sizeof probe);
  char words[3 * sizeof(std::uint64_t)];
  put_vector(words, reinterpret_cast<std::uintptr_t>(&element), 1, sizeof(T));
  std::memcpy(static_cast<void*>(&probe), words, sizeof words);
  const bool agrees = probe.data() == &element && probe.size() == 1;
  std::memcpy(static_cast<void*>(&probe), empty, sizeof probe);
  return agrees;
}

bool vectors_are_three_words() {
  // The probe runs once per process; later calls reuse its answer.
  static const bool agree = reads_three_words<std::uint32_t>() && reads_three_words<Row>();
  return agree;
}

// The header, the record and the rows' vectors, laid out for an image at `base`.
std::vector<std::uint64_t> front_of(const Challenge& challenge, const Layout& layout,
                                    std::uint64_t base) {
  // Eight-byte words give the buffer the alignment of the pointers in it, and they start as zero,
  // so gaps between the parts hold zeros. The division is exact because `weights_at` is a multiple
  // of 8.
  std::vector<std::uint64_t> words(layout.weights_at / sizeof(std::uint64_t));
  char* bytes = reinterpret_cast<char*>(words.data());
  const Header header{
      .magic = kImageMagic, .address = base, .size = layout.size, .rows = layout.rows};
  std::memcpy(bytes, &header, sizeof header);

  // Only the plain fields are set here. The bytes of the shell's empty vectors are copied along
  // with them and then overwritten by the three put_vector calls, so the shell can be destroyed as
  // usual.
  Challenge shell;
  shell.seed = challenge.seed;
  shell.num_items = challenge.num_items;
  shell.max_weight = challenge.max_weight;
  char* record = bytes + kRecordAt;
  std::memcpy(record, static_cast<const void*>(&shell), sizeof shell);
  const VectorOffsets offsets = vector_offsets();
  put_vector(record + offsets.weights, base + layout.weights_at, challenge.weights.size(),
             sizeof(std::uint32_t));
  put_vector(record + offsets.values, base + layout.values_at, challenge.values.size(),
             sizeof(std::uint32_t));
  put_vector(record + offsets.rows, base + kRowsAt, layout.rows, sizeof(Row));
  // `cell` runs through the cells in the same row order in which write_challenge_image adds them;
  // a different order there would leave rows pointing at each other's cells.
  std::uint64_t cell = base + layout.cells_at;
  char* row_at = bytes + kRowsAt;
  for (const Row& row : challenge.interaction_values) {
    put_vector(row_at, cell, row.size(), sizeof(std::int32_t));
    cell += row.size() * sizeof(std::int32_t);
    row_at += sizeof(Row);
  }
  return words;
}

// Reads errno, so it has to be called before anything else can change it.
vemt::Error image_error(std::string_view what) {
  return vemt::Error::formatted("cannot share the challenge with the call's child: " +
                                std::string(what) + ": " + std::strerror(errno));
}

void add_piece(std::vector<iovec>& pieces, const void* bytes, std::size_t size) {
  // An empty piece is left out because, alone at the end of the list, it would make pwritev return
  // 0, which write_pieces takes for a failure. The const_cast only suits iovec's type: pwritev
  // reads the bytes.
  if (size > 0) pieces.push_back({const_cast<void*>(bytes), size});
}

// Writes every piece, in order, from the file's start: as few system calls as the pieces
// allow, whatever the number of rows.
bool write_pieces(int fd, std::vector<iovec>& pieces) {
  off_t at = 0;
  std::size_t next = 0;
  while (next < pieces.size()) {
    // The kernel refuses more than IOV_MAX pieces in one call, so a longer list takes several.
    const auto count = static_cast<int>(std::min<std::size_t>(pieces.size() - next, IOV_MAX));
    const ssize_t written = pwritev(fd, &pieces[next], count, at);
    if (written < 0 && errno == EINTR) continue;
    // Zero bytes written is also a failure, since trying again might never make progress.
    if (written <= 0) return false;
    at += written;
    // A write may stop inside a piece. If 120 bytes went out of pieces of 100 and 50, the first is
    // done and the second now starts 20 bytes later with 30 left.
    for (auto left = static_cast<std::size_t>(written); left > 0;) {
      iovec& piece = pieces[next];
      const std::size_t taken = std::min(left, piece.iov_len);
      piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
      piece.iov_len -= taken;
      left -= taken;
      if (piece.iov_len == 0) ++next;
    }
  }
  return true;
}

vemt::Error damaged() {
  return vemt::Error::fixed("the challenge image is damaged");
}

// Copies the record and the rows' vectors of an image mapped at `image` instead of its own
// address, each pointer moved with what it points to.
void* move_record(const char* image, const Header& header, std::size_t copy_size) {
  void* copy = mmap(nullptr, copy_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) return nullptr;
  auto* bytes = static_cast<char*>(copy);
  std::memcpy(bytes, image + kRecordAt, copy_size);
  // The distance from the address the image was laid out for to where it is: laid out for
  // 0x2f0000000000 and mapped at 0x7f0000000000, it is 0x500000000000.
  const std::uint64_t image_delta = reinterpret_cast<std::uintptr_t>(image) - header.address;
  const std::uint64_t copy_delta =
      reinterpret_cast<std::uintptr_t>(bytes) - (header.address + kRecordAt);
  const VectorOffsets offsets = vector_offsets();
  shift_words(bytes + offsets.weights, 3, image_delta);
  shift_words(bytes + offsets.values, 3, image_delta);
  // The row vectors are in the copy, so the pointer to them moves by the copy's distance. Weights,
  // values and cells stay in the image and move by the image's.
  shift_words(bytes + offsets.rows, 3, copy_delta);
  shift_words(bytes + (kRowsAt - kRecordAt), header.rows * 3, image_delta);
  // Read-only like the image it stands for.
  if (mprotect(copy, copy_size, PROT_READ) != 0) {
    munmap(copy, copy_size);
    return nullptr;
  }
  return copy;
}

}  // namespace

vemt::Result<UniqueFd> write_challenge_image(const Challenge& challenge) {
  if (!vectors_are_three_words()) {
    return vemt::Error::fixed("this build's vectors are not three pointers");
  }
  UniqueFd fd(memfd_create("vemt-challenge", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.is_open()) return image_error("memfd_create");
  const Layout layout = layout_of(challenge);
  const std::vector<std::uint64_t> front = front_of(challenge, layout, kImageAddress);
  // The pieces only borrow `front` and the challenge's arrays, which must outlive write_pieces.
  // Their order has to match layout_of.
  std::vector<iovec> pieces;
  pieces.reserve(3 + layout.rows);
  add_piece(pieces, front.data(), front.size() * sizeof(std::uint64_t));
  add_piece(pieces, challenge.weights.data(), challenge.weights.size() * sizeof(std::uint32_t));
  add_piece(pieces, challenge.values.data(), challenge.values.size() * sizeof(std::uint32_t));
  for (const Row& row : challenge.interaction_values) {
    add_piece(pieces, row.data(), row.size() * sizeof(std::int32_t));
  }
  if (!write_pieces(fd.get(), pieces)) return image_error("write");
  // Sealing comes after the last write, as F_SEAL_WRITE would refuse it. F_SEAL_SEAL then fixes
  // the set of seals itself.
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return image_error("seal");
  }
  return fd;
}

vemt::Result<MappedChallenge> map_challenge_image(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return image_error("fstat");
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // Guarantees that the header and the record can be read, and keeps `size - kRowsAt` below from
  // wrapping.
  if (size < kRowsAt) return vemt::Error::fixed("the challenge image is truncated");
  void* wanted = kMapsAtImageAddress ? reinterpret_cast<void*>(kImageAddress) : nullptr;
  // MAP_FIXED_NOREPLACE fails when the range is taken, where MAP_FIXED would silently replace what
  // is mapped there. The second mmap then lets the kernel choose.
  void* mapped = mmap(wanted, size, PROT_READ,
                      MAP_SHARED | (kMapsAtImageAddress ? MAP_FIXED_NOREPLACE : 0), fd, 0);
  if (mapped == MAP_FAILED && kMapsAtImageAddress) {
    mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  }
  if (mapped == MAP_FAILED) return image_error("mmap");
  // From here on `image` owns the mapping, so every early return unmaps it.
  MappedChallenge image(mapped, size);
  const auto* bytes = static_cast<const char*>(mapped);
  Header header{};
  std::memcpy(&header, bytes, sizeof header);
  // The row count is compared by division because multiplying a damaged count by the vector size
  // could overflow and pass.
  if (header.magic != kImageMagic || header.size != size ||
      header.rows > (size - kRowsAt) / sizeof(Row)) {
    return damaged();
  }
  // Compares the actual address with the one the pointers were written for, whichever mmap
  // succeeded: a kernel that does not know MAP_FIXED_NOREPLACE may take the address as a mere
  // hint.
  if (reinterpret_cast<std::uintptr_t>(mapped) == header.address) {
    image.challenge_ = reinterpret_cast<const Challenge*>(bytes + kRecordAt);
    return std::move(image);
  }
  const std::size_t copy_size = kRowsAt - kRecordAt + header.rows * sizeof(Row);
  image.copy_ = move_record(bytes, header, copy_size);
  if (image.copy_ == nullptr) return image_error("mmap");
  image.copy_size_ = copy_size;
  image.challenge_ = static_cast<const Challenge*>(image.copy_);
  return std::move(image);
}

// The source is left with null pointers, so its destructor unmaps nothing. The record's address
// stays valid because the mappings themselves do not move.
MappedChallenge::MappedChallenge(MappedChallenge&& other) noexcept
    : image_(std::exchange(other.image_, nullptr)),
      image_size_(std::exchange(other.image_size_, 0)),
      copy_(std::exchange(other.copy_, nullptr)),
      copy_size_(std::exchange(other.copy_size_, 0)),
      challenge_(std::exchange(other.challenge_, nullptr)) {}

// The record is never destroyed: its vectors borrow the mapping.
MappedChallenge::~MappedChallenge() {
  if (copy_ != nullptr) munmap(copy_, copy_size_);
  if (image_ != nullptr) munmap(image_, image_size_);
}

}  // namespace vemt_host::internal
