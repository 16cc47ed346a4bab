// The text form of a `Solution`: the record serialised to bytes, compressed with zlib, and
// encoded as base64. Built into the plain library only: a module carries no zlib.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vemt/error.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_json/value.hpp"

namespace vemt_challenges::knapsack {

// The most items a solution text of `challenge` may hold: 8 per item of the challenge and 1024
// more, so that a wrong solution still reaches evaluation and its reason, while a small text
// that declares or expands to a huge record is refused before it takes the memory. The items
// are those that evaluation knows, the entries of `weights`, whatever `num_items` claims.
std::uint64_t solution_item_limit(const Challenge& challenge);

std::string encode_solution_text(const Solution& solution);
// Names the layer that is wrong: not base64, not a zlib stream, a truncated record, trailing
// bytes, or a record of more than `max_items` items, refused as soon as its count is decoded.
vemt::Result<Solution> decode_solution_text(std::string_view text, std::uint64_t max_items);
// A solution as it stands in structured data: one text value in the form above.
vemt::Result<Solution> solution_from_json(const vemt_json::Value& value, std::uint64_t max_items);

}  // namespace vemt_challenges::knapsack
