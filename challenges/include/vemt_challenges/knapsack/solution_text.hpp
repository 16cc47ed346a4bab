// The text form of a `Solution`: the record serialised to bytes, compressed with zlib, and
// encoded as base64. Built into the plain library only: a module carries no zlib.
#pragma once

#include <string>
#include <string_view>

#include "vemt/error.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_json/value.hpp"

namespace vemt_challenges::knapsack {

std::string encode_solution_text(const Solution& solution);
// Names the layer that is wrong: not base64, not a zlib stream, a truncated record, trailing bytes.
vemt::Result<Solution> decode_solution_text(std::string_view text);
// A solution as it stands in structured data: one text value in the form above.
vemt::Result<Solution> solution_from_json(const vemt_json::Value& value);

}  // namespace vemt_challenges::knapsack
