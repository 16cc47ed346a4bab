// The challenge a call's child maps is the host's, field for field, whatever its shape.
#include "challenge_image.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

using vemt_challenges::knapsack::Challenge;
using vemt_challenges::knapsack::Seed;
using vemt_challenges::knapsack::Track;

// Round-trips a Challenge through an image: it is written behind a file descriptor, mapped back
// from that descriptor and compared with its source. The parameterised test does this for each
// shape listed at the bottom, while a separate test tries to alter a fresh image through a mapping
// and through a write. Each step returns a Result that is asserted before its value is used, so a
// failed step ends the test with its message.
struct ImageCase {
  const char* name;
  Challenge challenge;
};

class ChallengeImageTest : public testing::TestWithParam<ImageCase> {};

TEST_P(ChallengeImageTest, MapsBackEqual) {
  const Challenge& original = GetParam().challenge;
  vemt::Result<vemt_host::internal::UniqueFd> image =
      vemt_host::internal::write_challenge_image(original);
  ASSERT_TRUE(image.ok()) << image.error().message();
  vemt::Result<vemt_host::internal::MappedChallenge> mapped =
      vemt_host::internal::map_challenge_image(image.value().get());
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  EXPECT_EQ(*mapped.value().challenge, original);
}

// The image is sealed: nobody who receives it can change what other calls see.
TEST(ChallengeImageTest, RefusesWritableMappings) {
  vemt::Result<vemt_host::internal::UniqueFd> image =
      vemt_host::internal::write_challenge_image(Challenge{.num_items = 1, .weights = {7}});
  ASSERT_TRUE(image.ok()) << image.error().message();
  // The mapping has to be shared: a private writable one would change only the caller's own copy
  // of the pages, so its success would prove nothing about the image.
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, image.value().get(), 0),
            MAP_FAILED);
  // A refused write returns -1; 0 or 1 would mean the descriptor still took writes.
  EXPECT_LT(::write(image.value().get(), "x", 1), 0);
}

// In Ragged, num_items is 3 beside two weights, four values and rows of 1, 0 and 3 entries, so a
// reader that sized any of these from num_items would not give back an equal challenge.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ChallengeImageTest,
    testing::Values(ImageCase{"Generated",
                              Challenge::generate_instance(Seed{9, 8, 7},
                                                           Track{.num_items = 37, .density = 40})},
                    ImageCase{"Empty", Challenge{}},
                    // A challenge read from a file need not be square.
                    ImageCase{"Ragged", Challenge{.seed = Seed{1},
                                                  .num_items = 3,
                                                  .weights = {1, 2},
                                                  .values = {5, 6, 7, 8},
                                                  .interaction_values = {{1}, {}, {2, 3, -4}},
                                                  .max_weight = 9}}),
    [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

}  // namespace
