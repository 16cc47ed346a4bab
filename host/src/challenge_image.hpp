// A challenge as one sealed memory file, which a call's child maps instead of inheriting the
// host's copy: a fork then copies no page table of the challenge, and the child does no work
// per item, so an isolated call costs the same at any challenge size.
//
// The file is laid out for one address, kImageAddress: after a header it holds the `Challenge`
// record itself, the vectors of its rows, the weights, the values and the rows' cells, every
// vector pointing where its elements will be once the file is mapped there. A child that maps
// it there hands the module the record in the mapping, read-only, and touches no page the
// module does not read. Where that address is taken (or a sanitizer owns the address space),
// the child maps the file anywhere and copies the record and the rows' vectors, moved to the
// mapping.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "unique_fd.hpp"
#include "vemt/error.hpp"
#include "vemt_challenges/knapsack/mod.hpp"

namespace vemt_host::internal {

// Far from where the kernel places mappings and the executable, inside every 47-bit user
// address space.
constexpr std::uintptr_t kImageAddress = std::uintptr_t{0x2f00} << 32;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEMT_IMAGE_ANYWHERE 1
#endif
#endif
#ifdef VEMT_IMAGE_ANYWHERE
// A sanitizer's runtime decides what memory the program may use: the image goes where the
// kernel puts it.
constexpr bool kMapsAtImageAddress = false;
#else
constexpr bool kMapsAtImageAddress = true;
#endif

// Writes `challenge` into a new memory file, sealed against any change; returns its descriptor.
vemt::Result<UniqueFd> write_challenge_image(const vemt_challenges::knapsack::Challenge& challenge);

// A mapped image and the record it holds; unmapped when it ends (a call's child keeps it until
// the process ends).
class MappedChallenge {
 public:
  MappedChallenge(MappedChallenge&& other) noexcept;
  MappedChallenge& operator=(MappedChallenge&&) = delete;
  ~MappedChallenge();

  const vemt_challenges::knapsack::Challenge& challenge() const noexcept { return *challenge_; }
  // The address space the image and any moved copy of its record take.
  std::uint64_t mapped_bytes() const noexcept { return image_size_ + copy_size_; }
  // True when the image could not be mapped at kImageAddress and its record was copied.
  bool moved() const noexcept { return copy_ != nullptr; }

 private:
  friend vemt::Result<MappedChallenge> map_challenge_image(int fd);
  MappedChallenge(void* image, std::size_t image_size) noexcept
      : image_(image), image_size_(image_size) {}

  void* image_;
  std::size_t image_size_;
  void* copy_ = nullptr;
  std::size_t copy_size_ = 0;
  const vemt_challenges::knapsack::Challenge* challenge_ = nullptr;
};

// In a call's child: maps the image read-only and finds the record in it.
vemt::Result<MappedChallenge> map_challenge_image(int fd);

}  // namespace vemt_host::internal
