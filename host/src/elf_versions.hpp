// The versions a file requires of its libraries, as its version-needed section gives them.
#pragma once

#include <elf.h>

#include <map>
#include <string>
#include <vector>

#include "vemt/error.hpp"

namespace vemt_host::internal {

struct RequiredVersions {
  std::vector<std::string> libraries;          // each entry's library, in order
  std::map<Elf64_Half, std::string> by_index;  // version index -> the version's name
};

// The `files` entries of the version-needed section's bytes, their names in `strings`.
vemt::Result<RequiredVersions> required_versions(const std::string& needed, Elf64_Word files,
                                                 const std::string& strings);

}  // namespace vemt_host::internal
