#include "seed_command.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.hpp"

namespace vemt_cli {
namespace {

constexpr std::size_t kSeedBytes = 32;

// Fills `seed` with the kernel's random bytes; getrandom may hand over fewer than asked, or be
// interrupted. False, with errno set, when the kernel has none to give.
bool fill_random(std::array<std::uint8_t, kSeedBytes>& seed) {
  std::size_t filled = 0;
  while (filled < seed.size()) {
    const ssize_t got = getrandom(seed.data() + filled, seed.size() - filled, 0);
    if (got < 0 && errno != EINTR) return false;
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

const CommandSpec kSeedSpec{
    .name = "seed",
    .positional = "",
    .synopsis = "",
    .summary = "Prints a fresh random seed: 64 hex digits for --seed.",
    .details =
        "The 32 bytes come from the kernel's random source, so every call prints another\n"
        "seed: keep the one you used to repeat a call.\n",
    .options = {},
};

int seed_command(const Arguments& /*args*/) {
  std::array<std::uint8_t, kSeedBytes> seed{};
  if (!fill_random(seed)) {
    std::fprintf(stderr, "vemt seed: no random bytes from the kernel: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  for (const std::uint8_t byte : seed) std::printf("%02x", byte);
  std::printf("\n");
  return kExitSuccess;
}

}  // namespace vemt_cli
