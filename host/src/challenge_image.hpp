// A challenge as one sealed memory file, which a call's child maps instead of inheriting the
// host's copy: a fork then copies no page table of the challenge, so an isolated call costs the
// same at any challenge size.
//
// The file holds a header, the weights, the values, the length of every row of interaction
// values and the rows themselves. The child builds its `Challenge` record around the mapping:
// its vectors point into the mapped rows, read-only, and are never released (the child ends
// without destroying them).
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "unique_fd.hpp"
#include "vemt/error.hpp"
#include "vemt_challenges/knapsack/mod.hpp"

namespace vemt_host::internal {

// Writes `challenge` into a new memory file, sealed against any change; returns its descriptor.
vemt::Result<UniqueFd> write_challenge_image(const vemt_challenges::knapsack::Challenge& challenge);

struct MappedChallenge {
  const vemt_challenges::knapsack::Challenge* challenge = nullptr;
  std::uint64_t mapped_bytes = 0;  // the image's mapping and the rows' vectors
};

// In a call's child: maps the image and builds the record around it. The record lives until the
// process ends.
vemt::Result<MappedChallenge> map_challenge_image(int fd);

}  // namespace vemt_host::internal
