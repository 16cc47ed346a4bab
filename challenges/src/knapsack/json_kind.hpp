// Names of JSON value kinds for the readers' error messages.
#pragma once

#include <string>
#include <string_view>

#include "vemt_json/value.hpp"

namespace vemt_challenges::knapsack::internal {

// "a string", "an array", ...: what a reader found where it expected something else.
inline std::string_view kind_phrase(const vemt_json::Value& value) {
  switch (value.kind()) {
    case vemt_json::Kind::null:
      return "null";
    case vemt_json::Kind::boolean:
      return "a boolean";
    case vemt_json::Kind::unsigned_integer:
    case vemt_json::Kind::signed_integer:
      return "an integer";
    case vemt_json::Kind::floating:
      return "a fractional number";
    case vemt_json::Kind::string:
      return "a string";
    case vemt_json::Kind::array:
      return "an array";
    case vemt_json::Kind::object:
      return "an object";
  }
  return "a value";
}

// "expected <what>, found <kind>"
inline std::string expected_found(std::string_view what, const vemt_json::Value& value) {
  return "expected " + std::string(what) + ", found " + std::string(kind_phrase(value));
}

}  // namespace vemt_challenges::knapsack::internal
