#include "vemt_json/value.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>

namespace vemt_json {
namespace {

// Keys compare by their bytes as unsigned values, as std::string orders them; most keys
// differ within their first eight bytes, which are compared as one big-endian word.
int compare_keys(const std::string& a, const std::string& b) {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t same = 0;
  if (common >= 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data(), sizeof x);
    std::memcpy(&y, b.data(), sizeof y);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
    same = 8;
  } else if (common > 0 && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  }
  const int rest = std::memcmp(a.data() + same, b.data() + same, common - same);
  if (rest != 0) return rest;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool key_less(const Member* a, const Member* b) {
  return compare_keys(a->key, b->key) < 0;
}

bool strictly_ascending(const Member* first, const Member* last) {
  if (first == last) return true;  // also when both are null: no offset on a null pointer
  for (const Member* p = first + 1; p < last; ++p) {
    if (compare_keys(p[-1].key, p->key) >= 0) return false;
  }
  return true;
}

// Stable, so that among equal keys the original order, and with it "the later one", survives.
void sort_by_key(std::span<Member*> order) {
  constexpr std::size_t kInsertionSortLimit = 32;
  if (order.size() > kInsertionSortLimit) {
    std::stable_sort(order.begin(), order.end(),
                     [](const Member* a, const Member* b) { return key_less(a, b); });
    return;
  }
  for (std::size_t i = 1; i < order.size(); ++i) {
    Member* m = order[i];
    std::size_t j = i;
    for (; j > 0 && key_less(m, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = m;
  }
}

// Moves `from` into the default member `to`. The arrays of members are built by such moves into
// default members rather than by the library's range helpers, because the compiler inlines the
// former whole and calls the latter: a call per object, and in a metered build a commit each.
[[gnu::always_inline]] inline void move_into(Member& to, Member& from) noexcept {
  to.key = std::move(from.key);
  std::destroy_at(&to.value);
  std::construct_at(&to.value, std::move(from.value));
}

// Moves the members, in the order given, into `out`, keeping the last of each run of equal keys.
void move_last_of_each_key(std::span<Member*> order, std::vector<Member>& out) {
  std::size_t distinct = 1;
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (order[i - 1]->key != order[i]->key) ++distinct;
  }
  out = std::vector<Member>(distinct);
  Member* to = out.data();
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i]->key == order[i + 1]->key) continue;
    move_into(*to++, *order[i]);
  }
}

// The members in [first, last), already in key order and unique, moved into `out`.
void move_all(Member* first, Member* last, std::vector<Member>& out) {
  out = std::vector<Member>(static_cast<std::size_t>(last - first));
  for (Member& to : out) move_into(to, *first++);
}

// Moves the members in [first, last), in any order, into `out` in key order, keeping the last
// of each run of equal keys.
void move_in_key_order(Member* first, Member* last, std::vector<Member>& out) {
  const auto count = static_cast<std::size_t>(last - first);
  constexpr std::size_t kInlineOrder = 32;
  std::array<Member*, kInlineOrder> inline_order;
  std::vector<Member*> heap_order;
  std::span<Member*> order;
  if (count <= kInlineOrder) {
    order = std::span<Member*>(inline_order.data(), count);
  } else {
    heap_order.resize(count);
    order = heap_order;
  }
  for (std::size_t i = 0; i < count; ++i) order[i] = first + i;
  sort_by_key(order);
  move_last_of_each_key(order, out);
}

}  // namespace

// Inline where it is called (in a module built as one unit, inside the reader): most objects
// arrive in key order, and a call of its own would cost a metered build a commit per object.
[[gnu::always_inline]] Object Object::take_members(Member* first, Member* last) {
  Object object;
  if (strictly_ascending(first, last)) {
    move_all(first, last, object.members_);
  } else {
    move_in_key_order(first, last, object.members_);
  }
  return object;
}

Object Object::from_members(std::vector<Member> members) {
  if (strictly_ascending(members.data(), members.data() + members.size())) {
    Object object;
    object.members_ = std::move(members);
    return object;
  }
  return take_members(members.data(), members.data() + members.size());
}

const Value* Object::find(std::string_view key) const {
  const auto it = std::lower_bound(
      members_.begin(), members_.end(), key,
      [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

// Releases a child of a container and leaves it null. Inline in release_owned, so that one call
// releases two levels of the tree: only grandchildren that own memory cost a call each. Most of
// a large document is containers of scalars or of strings.
[[gnu::always_inline]] inline void Value::release_child() noexcept {
  switch (kind_) {
    case Kind::string:
      delete string_;
      break;
    case Kind::array:
      array_.~Array();
      break;
    case Kind::object:
      object_.~Object();
      break;
    default:
      return;
  }
  kind_ = Kind::null;
}

void Value::release_owned() noexcept {
  switch (kind_) {
    case Kind::string:
      delete string_;
      break;
    case Kind::array:
      for (Value& element : array_) element.release_child();
      array_.~Array();
      break;
    case Kind::object:
      for (Member& member : object_.members_) member.value.release_child();
      object_.~Object();
      break;
    default:
      break;
  }
}

bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return boolean_ == other.boolean_;
    case Kind::unsigned_integer:
      return unsigned_ == other.unsigned_;
    case Kind::signed_integer:
      return signed_ == other.signed_;
    case Kind::floating:
      return floating_ == other.floating_;
    case Kind::string:
      return *string_ == *other.string_;
    case Kind::array:
      return array_ == other.array_;
    case Kind::object:
      return object_ == other.object_;
  }
  return false;
}

bool Object::operator==(const Object& other) const {
  return members_ == other.members_;
}

}  // namespace vemt_json
