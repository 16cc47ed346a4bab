// The JSON value model: null, booleans, numbers, strings, arrays and objects.
//
// Numbers are held as a standard parser holds them: a non-negative integer that fits in 64
// bits as unsigned, a negative one that fits as signed, anything else as a correctly rounded
// double. An object is an ordered map: keys unique, in ascending byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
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
  friend class Value;  // releases the members' values itself

  std::vector<Member> members_;
};

// The kinds that own memory come last.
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

// One JSON value: a tagged union, so that moving and destroying the scalars that make up most
// of a document is a branch and a copy, inlined. A string is held through a pointer, which keeps
// a value at 32 bytes: arrays of numbers, the bulk of large documents, take a fifth less memory.
class Value {
 public:
  Value() noexcept : kind_(Kind::null) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::null) {}
  Value(bool b) noexcept : kind_(Kind::boolean), boolean_(b) {}
  Value(std::uint64_t u) noexcept : kind_(Kind::unsigned_integer), unsigned_(u) {}
  Value(std::int64_t i) noexcept : kind_(Kind::signed_integer), signed_(i) {}
  Value(double d) noexcept : kind_(Kind::floating), floating_(d) {}
  Value(std::string s) : kind_(Kind::string), string_(new std::string(std::move(s))) {}
  // Without this, a string literal would convert to bool ahead of std::string.
  Value(const char* s) : Value(std::string(s)) {}

  // Defined below `Member`, which they need complete.
  Value(Array a) noexcept;
  Value(Object o) noexcept;
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const noexcept { return kind_; }

  // Each accessor yields null when the value is of another kind.
  const bool* as_bool() const noexcept { return kind_ == Kind::boolean ? &boolean_ : nullptr; }
  const std::uint64_t* as_u64() const noexcept {
    return kind_ == Kind::unsigned_integer ? &unsigned_ : nullptr;
  }
  const std::int64_t* as_i64() const noexcept {
    return kind_ == Kind::signed_integer ? &signed_ : nullptr;
  }
  const double* as_f64() const noexcept { return kind_ == Kind::floating ? &floating_ : nullptr; }
  const std::string* as_string() const noexcept {
    return kind_ == Kind::string ? string_ : nullptr;
  }
  const Array* as_array() const noexcept { return kind_ == Kind::array ? &array_ : nullptr; }
  const Object* as_object() const noexcept { return kind_ == Kind::object ? &object_ : nullptr; }
  bool is_null() const noexcept { return kind_ == Kind::null; }

  // Same kind and equal content; numbers compare as their kind does (so NaN != NaN).
  bool operator==(const Value& other) const;

 private:
  // Both leave the union member of `other`'s kind constructed and kind_ set.
  void construct_from(Value&& other) noexcept;
  void construct_from(const Value& other);
  void destroy() noexcept;
  void release_owned() noexcept;
  void release_child() noexcept;

  Kind kind_;
  union {
    bool boolean_;
    std::uint64_t unsigned_;
    std::int64_t signed_;
    double floating_;
    std::string* string_;  // owned, never null
    Array array_;
    Object object_;
  };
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

// A moved-from value is left null, so that destroying it, as the reader does with its scratch
// values, costs nothing.
inline void Value::construct_from(Value&& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::null:
      break;
    case Kind::boolean:
      boolean_ = other.boolean_;
      break;
    case Kind::unsigned_integer:
      unsigned_ = other.unsigned_;
      break;
    case Kind::signed_integer:
      signed_ = other.signed_;
      break;
    case Kind::floating:
      floating_ = other.floating_;
      break;
    case Kind::string:
      string_ = other.string_;
      other.kind_ = Kind::null;
      break;
    case Kind::array:
      new (&array_) Array(std::move(other.array_));
      other.array_.~Array();
      other.kind_ = Kind::null;
      break;
    case Kind::object:
      new (&object_) Object(std::move(other.object_));
      other.object_.~Object();
      other.kind_ = Kind::null;
      break;
  }
}

inline void Value::construct_from(const Value& other) {
  switch (other.kind_) {
    case Kind::null:
      break;
    case Kind::boolean:
      boolean_ = other.boolean_;
      break;
    case Kind::unsigned_integer:
      unsigned_ = other.unsigned_;
      break;
    case Kind::signed_integer:
      signed_ = other.signed_;
      break;
    case Kind::floating:
      floating_ = other.floating_;
      break;
    case Kind::string:
      string_ = new std::string(*other.string_);
      break;
    case Kind::array:
      new (&array_) Array(other.array_);
      break;
    case Kind::object:
      new (&object_) Object(other.object_);
      break;
  }
  kind_ = other.kind_;  // only once the copy stands, should it throw
}

// Scalars need nothing; the owning kinds are released out of line, which keeps the destruction
// of a large array of numbers a tight loop.
inline void Value::destroy() noexcept {
  if (kind_ >= Kind::string) release_owned();
}

inline Value::Value(Array a) noexcept : kind_(Kind::array), array_(std::move(a)) {}
inline Value::Value(Object o) noexcept : kind_(Kind::object), object_(std::move(o)) {}
inline Value::Value(const Value& other) {
  construct_from(other);
}
inline Value::Value(Value&& other) noexcept {
  construct_from(std::move(other));
}
inline Value::~Value() {
  destroy();
}

// Through a temporary, so that assigning a value that `*this` contains is safe.
inline Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    destroy();
    construct_from(std::move(copy));
  }
  return *this;
}

inline Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value moved(std::move(other));
    destroy();
    construct_from(std::move(moved));
  }
  return *this;
}

}  // namespace vemt_json
