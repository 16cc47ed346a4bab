// The JSON value model: null, booleans, numbers, strings, arrays and objects.
//
// Numbers are held as a standard parser holds them: a non-negative integer that fits in 64
// bits as unsigned, a negative one that fits as signed, anything else as a correctly rounded
// double. An object is an ordered map: keys unique, in ascending byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vemt_json {

class Value;
struct Member;

using Array = std::vector<Value>;

// An ordered map from text keys to values, kept as one sorted array of members.
class Object {
 public:
  Object() = default;

  // Builds the map from members in any order; of members with equal keys the later one wins.
  static Object from_members(std::vector<Member> members);
  // The same for the members in [first, last), which are moved out of that range. The map
  // holds one exactly sized array.
  static Object take_members(Member* first, Member* last);

  // The value under `key`, or null when there is none.
  const Value* find(std::string_view key) const;

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const Member* begin() const noexcept;
  const Member* end() const noexcept;

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

enum class Kind {
  null,
  boolean,
  unsigned_integer,
  signed_integer,
  floating,
  string,
  array,
  object,
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;

  // Defined below `Member`, which must be complete for the storage to be built.
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  Value(std::uint64_t u) noexcept;
  Value(std::int64_t i) noexcept;
  Value(double d) noexcept;
  Value(std::string s) noexcept;
  Value(Array a) noexcept;
  Value(Object o) noexcept;

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }

  // Each accessor yields null when the value is of another kind.
  const bool* as_bool() const noexcept { return std::get_if<bool>(&storage_); }
  const std::uint64_t* as_u64() const noexcept { return std::get_if<std::uint64_t>(&storage_); }
  const std::int64_t* as_i64() const noexcept { return std::get_if<std::int64_t>(&storage_); }
  const double* as_f64() const noexcept { return std::get_if<double>(&storage_); }
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&storage_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&storage_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&storage_); }
  bool is_null() const noexcept { return kind() == Kind::null; }

  const Storage& storage() const noexcept { return storage_; }
  bool operator==(const Value& other) const { return storage_ == other.storage_; }

 private:
  Storage storage_;
};

struct Member {
  std::string key;
  Value value;

  bool operator==(const Member& other) const = default;
};

inline std::size_t Object::size() const noexcept {
  return members_.size();
}
inline bool Object::empty() const noexcept {
  return members_.empty();
}
inline const Member* Object::begin() const noexcept {
  return members_.data();
}
inline const Member* Object::end() const noexcept {
  return members_.data() + members_.size();
}

inline Value::Value() noexcept : storage_(nullptr) {}
inline Value::Value(std::nullptr_t) noexcept : storage_(nullptr) {}
inline Value::Value(bool b) noexcept : storage_(b) {}
inline Value::Value(std::uint64_t u) noexcept : storage_(u) {}
inline Value::Value(std::int64_t i) noexcept : storage_(i) {}
inline Value::Value(double d) noexcept : storage_(d) {}
inline Value::Value(std::string s) noexcept : storage_(std::move(s)) {}
inline Value::Value(Array a) noexcept : storage_(std::move(a)) {}
inline Value::Value(Object o) noexcept : storage_(std::move(o)) {}

}  // namespace vemt_json
