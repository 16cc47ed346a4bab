/*
 * Checks the text form of a track, a comma-separated list of key=value pairs that names num_items
 * and density. Track::parse returns a result with either the track or an error, and the tests
 * cover accepted spellings, the way back through to_string, and the full message for each kind of
 * malformed text.
 */
#include <gtest/gtest.h>

#include <string>

#include "vemt_challenges/knapsack/mod.hpp"

namespace vemt_challenges::knapsack {
namespace {

TEST(TrackTest, ParsesBothKeysInEitherOrder) {
  // Leading zeros are plain decimal, so 007 is 7. The last case holds the largest 64-bit and
  // 32-bit numbers: parsing limits a density by its type and not to 100.
  const std::pair<std::string, Track> cases[] = {
      {"num_items=4,density=50", {4, 50}},
      {"density=50,num_items=4", {4, 50}},
      {"num_items=0,density=0", {0, 0}},
      {"num_items=007,density=100", {7, 100}},
      {"num_items=18446744073709551615,density=4294967295", {~0ull, 0xFFFFFFFFu}},
  };
  for (const auto& [text, track] : cases) {
    const vemt::Result<Track> parsed = Track::parse(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message();
    EXPECT_EQ(parsed.value(), track) << text;
  }
}

TEST(TrackTest, TextFormRoundTrips) {
  for (const Track track : {Track{0, 0}, Track{1000, 25}, Track{~0ull, 0xFFFFFFFFu}}) {
    // The written form has one fixed order, num_items first, although parsing takes either.
    EXPECT_EQ(track.to_string(), "num_items=" + std::to_string(track.num_items) +
                                     ",density=" + std::to_string(track.density));
    const vemt::Result<Track> parsed = Track::parse(track.to_string());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value(), track);
  }
}

TEST(TrackTest, RefusesMalformedTexts) {
  // The text is split at commas without dropping empty parts, so an empty text and a trailing
  // comma both leave a "" that is not a pair. Spaces belong to the key, which makes " density"
  // unknown. A repeated key is an error instead of the later value winning. The whole value must
  // be digits, so "-1", "" and "5x" fail as numbers, while 4294967296 and 18446744073709551616,
  // one above the largest values, fail as out of range.
  const std::pair<std::string, std::string> cases[] = {
      {"", "malformed track \"\": \"\" is not of the form key=value"},
      {"num_items=4", "track \"num_items=4\" lacks density"},
      {"density=4", "track \"density=4\" lacks num_items"},
      {"num_items=4,density",
       "malformed track \"num_items=4,density\": \"density\" is not of "
       "the form key=value"},
      {"num_items=4,density=5,",
       "malformed track \"num_items=4,density=5,\": \"\" is not of "
       "the form key=value"},
      {"num_items=4,size=5",
       "unknown key \"size\" in track \"num_items=4,size=5\" (the keys "
       "are num_items and density)"},
      {"num_items=4, density=5",
       "unknown key \" density\" in track \"num_items=4, density=5\" "
       "(the keys are num_items and density)"},
      {"num_items=4,density=5,num_items=6",
       "repeated key \"num_items\" in track "
       "\"num_items=4,density=5,num_items=6\""},
      {"num_items=-1,density=5",
       "value of num_items in track \"num_items=-1,density=5\" is "
       "not an unsigned decimal number: \"-1\""},
      {"num_items=4,density=",
       "value of density in track \"num_items=4,density=\" is not an "
       "unsigned decimal number: \"\""},
      {"num_items=4,density=5x",
       "value of density in track \"num_items=4,density=5x\" is not "
       "an unsigned decimal number: \"5x\""},
      {"num_items=4,density=4294967296",
       "value of density in track "
       "\"num_items=4,density=4294967296\" is out of range "
       "(at most 4294967295): 4294967296"},
      {"num_items=18446744073709551616,density=1",
       "value of num_items in track \"num_items=18446744073709551616,density=1\" is out of range "
       "(at most 18446744073709551615): 18446744073709551616"},
  };
  for (const auto& [text, message] : cases) {
    const vemt::Result<Track> parsed = Track::parse(text);
    // Stops before error() is called on a text that was parsed after all.
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace vemt_challenges::knapsack
