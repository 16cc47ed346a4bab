/*
 * Gathers the .blocks files of a directory into one map, line by line: a function line selects the
 * vector to which the block lines after it are appended.
 */
#include "block_map.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vemt_metering_test {

namespace {

void read_one(const std::filesystem::path& path, BlockMap& map) {
  std::ifstream in(path);
  std::string line;
  std::vector<Block>* blocks = nullptr;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "function") {
      std::string name;
      fields >> name;
      // The pointer stays good while other names are added, as std::map does not move its
      // elements.
      blocks = &map[name];
    } else if (kind == "block" && blocks != nullptr) {
      Block block;
      // hex comes after index and cost, which are therefore read as decimal.
      fields >> block.index >> block.cost >> std::hex >> block.constant;
      blocks->push_back(block);
    } else {
      throw std::runtime_error("unreadable block map line in " + path.string() + ": " + line);
    }
  }
}

}  // namespace

BlockMap read_block_maps(const std::string& directory) {
  BlockMap map;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() == ".blocks") read_one(entry.path(), map);
  }
  return map;
}

}  // namespace vemt_metering_test
