// Reading the block maps that the metering pass writes: for each function, its metered blocks
// with cost and constant.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vemt_metering_test {

struct Block {
  unsigned index = 0;
  std::int64_t cost = 0;
  std::uint64_t constant = 0;

  bool operator==(const Block&) const = default;
};

// Function name (mangled) -> its metered blocks, in order.
using BlockMap = std::map<std::string, std::vector<Block>>;

// Reads every block map in `directory` (one per translation unit) into one.
BlockMap read_block_maps(const std::string& directory);

}  // namespace vemt_metering_test
