// Releasing a tree of values frees every block it owns, once, however the tree nests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../support/counted_allocation.hpp"
#include "vemt_json/reader.hpp"
#include "vemt_json/value.hpp"

namespace vemt_json {
namespace {

// A string too long to be held inside std::string, so that it is a block of its own.
const std::string kLongText(40, 'x');

// `levels` containers, alternately arrays and objects, each nested in the one before. Every
// level holds, around its nested container, a long string, a number, an empty array and an
// empty object, so that the release must go on with the siblings after each nested container.
// (The lists are filled by moves: an initialiser list would copy the tree below at every level.)
Value nest(std::size_t levels) {
  Value tree = Value(kLongText);
  for (std::size_t level = 0; level < levels; ++level) {
    if (level % 2 == 0) {
      Array items;
      items.emplace_back(kLongText);
      items.emplace_back(std::uint64_t{level});
      items.emplace_back(Array{});
      items.push_back(std::move(tree));
      items.emplace_back(Object{});
      items.emplace_back(kLongText);
      tree = Value(std::move(items));
    } else {
      std::vector<Member> members;
      members.push_back(Member{kLongText + "a", Value(kLongText)});
      members.push_back(Member{"b", Value(Array{})});
      members.push_back(Member{kLongText + "c", std::move(tree)});
      members.push_back(Member{"d", Value(Object{})});
      members.push_back(Member{kLongText + "e", Value(kLongText)});
      tree = Value(Object::from_members(std::move(members)));
    }
  }
  return tree;
}

// The same shape as text, as the reader sees it: an object around `levels` arrays, each with
// strings before and after the array nested in it.
std::string nested_text(std::size_t levels) {
  const std::string item = "\"" + kLongText + "\"";
  std::string text = "{\"" + kLongText + "\":";
  for (std::size_t i = 0; i < levels; ++i) text += "[" + item + ",{},";
  text += item;
  for (std::size_t i = 0; i < levels; ++i) text += "," + item + "]";
  return text + "}";
}

TEST(ValueRelease, EveryBlockOfATreeIsFreedAtAnyDepth) {
  if (!VEMT_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted in this build";
  for (const std::size_t levels : {0u, 1u, 2u, 3u, 31u, 64u, 5000u}) {
    const std::int64_t before = vemt_test::g_live_blocks;
    {
      Value tree = nest(levels);
      ASSERT_GT(vemt_test::g_live_blocks, before);
      if (levels <= 64) {  // a copy recurses once per level
        Value copy = tree;
        copy = std::move(tree);  // releases the copy's first tree
        tree = nest(levels / 2);
      }
    }
    EXPECT_EQ(vemt_test::g_live_blocks, before) << levels << " levels";
  }
}

TEST(ValueRelease, ParsedDocumentsGiveBackAllTheyTook) {
  if (!VEMT_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted in this build";
  for (const std::size_t levels : {0u, 1u, 2u, 3u, 125u}) {
    const std::int64_t before = vemt_test::g_live_blocks;
    {
      const ParseResult parsed = parse_object(nested_text(levels));
      ASSERT_TRUE(parsed.ok()) << levels;
    }
    EXPECT_EQ(vemt_test::g_live_blocks, before) << levels << " levels";
  }
}

}  // namespace
}  // namespace vemt_json
