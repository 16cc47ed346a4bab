// The records as they stand in structured data (JSON values), for hosts and tools.
//
// Readers name what they expected when a value has the wrong kind: "struct Challenge",
// "struct SolutionData", "field identifier", "a string of the form 'key=value,key=value'".
#pragma once

#include <string>
#include <string_view>

#include "vemt/error.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_json/value.hpp"

namespace vemt_challenges::knapsack {

// A seed as text: 64 hex digits, the 32 bytes in order (either case is read; lower case is
// written). A challenge's seed stands in JSON in this form, or as an array of 32 byte values.
vemt::Result<Seed> seed_from_hex(std::string_view text);
std::string seed_to_hex(const Seed& seed);

vemt::Result<Challenge> challenge_from_json(const vemt_json::Value& value);
// A track stands as one text value in its "key=value,key=value" form.
vemt::Result<Track> track_from_json(const vemt_json::Value& value);
vemt::Result<SolutionData> solution_data_from_json(const vemt_json::Value& value);

// The challenge as one JSON object keyed by the record's field names.
std::string challenge_to_json(const Challenge& challenge);

}  // namespace vemt_challenges::knapsack
