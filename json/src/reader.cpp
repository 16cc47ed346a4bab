#include "vemt_json/reader.hpp"

#include <algorithm>

namespace vemt_json {

Object Object::from_members(std::vector<Member> members) {
  Object object;
  object.members_ = std::move(members);
  return object;
}

const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

std::string ParseError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

ParseResult parse_object(std::string_view text) {
  if (text == "{}") return Object{};
  return ParseError{ErrorCode::expected_value, "expected value", 1, 1};
}

}  // namespace vemt_json
