// The instances of a batch as the command line gives them: seed files and shards.
#pragma once

#include <string_view>
#include <vector>

#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/batch.hpp"

namespace vemt_cli {

using vemt_host::Instance;
using vemt_host::Shard;

// A seed file: one seed of 64 hex digits a line; blank lines and surrounding whitespace are
// ignored. Throws InputError naming the line of a malformed seed, or for a file with none.
std::vector<vemt_challenges::knapsack::Seed> read_seed_file(std::string_view path,
                                                            std::uint64_t max_bytes);

// "I/N" with N at least 1 and I below N; throws InputError otherwise.
Shard parse_shard(std::string_view text);

}  // namespace vemt_cli
