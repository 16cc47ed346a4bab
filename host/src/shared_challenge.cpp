// Challenges written once into a memory file that every call's child maps.
#include <unistd.h>

#include <utility>

#include "challenge_image.hpp"
#include "unique_fd.hpp"
#include "vemt_host/isolated_call.hpp"

namespace vemt_host {

using internal::UniqueFd;

// The descriptor goes from `image`, which closes it on an early end, to the new object by
// release(), so it has one owner at a time.
vemt::Result<SharedChallenge> SharedChallenge::share(
    const vemt_challenges::knapsack::Challenge& challenge) {
  vemt::Result<UniqueFd> image = internal::write_challenge_image(challenge);
  if (!image) return std::move(image).error();
  return SharedChallenge(challenge, image.value().release());
}

// The source keeps -1, so its destructor closes nothing.
SharedChallenge::SharedChallenge(SharedChallenge&& other) noexcept
    : challenge_(other.challenge_), image_fd_(std::exchange(other.image_fd_, -1)) {}

SharedChallenge& SharedChallenge::operator=(SharedChallenge&& other) noexcept {
  if (this != &other) {
    // The old image is closed before its number is overwritten; self-assignment is kept out, as it
    // would close the descriptor being kept.
    if (image_fd_ >= 0) ::close(image_fd_);
    challenge_ = other.challenge_;
    image_fd_ = std::exchange(other.image_fd_, -1);
  }
  return *this;
}

SharedChallenge::~SharedChallenge() {
  if (image_fd_ >= 0) ::close(image_fd_);
}

}  // namespace vemt_host
