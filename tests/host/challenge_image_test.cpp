// The challenge a call's child maps is the host's, field for field, whatever its shape and
// wherever the image lands.
#include "challenge_image.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <tuple>

namespace {

using vemt_challenges::knapsack::Challenge;
using vemt_challenges::knapsack::Seed;
using vemt_challenges::knapsack::Track;
using vemt_host::internal::kImageAddress;
using vemt_host::internal::kMapsAtImageAddress;

// Round-trips a Challenge through an image: it is written behind a file descriptor, mapped back
// from that descriptor and compared with its source. The parameterised test does this for each
// shape listed at the bottom, while a separate test tries to alter a fresh image through a mapping
// and through a write. Each step returns a Result that is asserted before its value is used, so a
// failed step ends the test with its message.
struct ImageCase {
  const char* name;
  Challenge challenge;
};

// A page at the image's own address, so that the image must go elsewhere.
class TakenImageAddress {
 public:
  TakenImageAddress()
      : page_(mmap(reinterpret_cast<void*>(kImageAddress), 4096, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0)) {}
  ~TakenImageAddress() {
    if (page_ != MAP_FAILED) munmap(page_, 4096);
  }
  bool taken() const { return page_ == reinterpret_cast<void*>(kImageAddress); }

 private:
  void* page_;
};

class ChallengeImageTest : public testing::TestWithParam<std::tuple<ImageCase, bool>> {};

TEST_P(ChallengeImageTest, MapsBackEqual) {
  const auto& [shape, address_taken] = GetParam();
  vemt::Result<vemt_host::internal::UniqueFd> image =
      vemt_host::internal::write_challenge_image(shape.challenge);
  ASSERT_TRUE(image.ok()) << image.error().message();
  std::optional<TakenImageAddress> taken;
  // ThreadSanitizer moves a page asked for outside its application memory; a build that
  // never maps the image at its address has nothing to take there.
  if (address_taken) ASSERT_TRUE(taken.emplace().taken() || !kMapsAtImageAddress);
  vemt::Result<vemt_host::internal::MappedChallenge> mapped =
      vemt_host::internal::map_challenge_image(image.value().get());
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  EXPECT_EQ(mapped.value().challenge(), shape.challenge);
  EXPECT_EQ(mapped.value().moved(), address_taken || !kMapsAtImageAddress);
}

// The image is sealed: nobody who receives it can change what other calls see.
TEST(ChallengeImageTest, RefusesWritableMappings) {
  vemt::Result<vemt_host::internal::UniqueFd> image =
      vemt_host::internal::write_challenge_image(Challenge{.num_items = 1, .weights = {7}});
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, image.value().get(), 0),
            MAP_FAILED);
  EXPECT_LT(::write(image.value().get(), "x", 1), 0);
  vemt::Result<vemt_host::internal::MappedChallenge> mapped =
      vemt_host::internal::map_challenge_image(image.value().get());
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  void* record = const_cast<Challenge*>(&mapped.value().challenge());
  const auto page = reinterpret_cast<std::uintptr_t>(record) & ~std::uintptr_t{4095};
  if (!mapped.value().moved()) {
    EXPECT_NE(mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_WRITE), 0);
  }
}

// Every row's cells are where its vector says, also past the first batch of writes.
TEST(ChallengeImageTest, KeepsEveryRowOfALargeChallenge) {
  const Challenge original =
      Challenge::generate_instance(Seed{3}, Track{.num_items = 1500, .density = 10});
  vemt::Result<vemt_host::internal::UniqueFd> image =
      vemt_host::internal::write_challenge_image(original);
  ASSERT_TRUE(image.ok()) << image.error().message();
  vemt::Result<vemt_host::internal::MappedChallenge> mapped =
      vemt_host::internal::map_challenge_image(image.value().get());
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  EXPECT_TRUE(mapped.value().challenge() == original);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ChallengeImageTest,
    testing::Combine(
        testing::Values(ImageCase{"Generated", Challenge::generate_instance(Seed{9, 8, 7},
                                                                            Track{.num_items = 37,
                                                                                  .density = 40})},
                        ImageCase{"Empty", Challenge{}},
                        // A challenge read from a file need not be square.
                        ImageCase{"Ragged", Challenge{.seed = Seed{1},
                                                      .num_items = 3,
                                                      .weights = {1, 2},
                                                      .values = {5, 6, 7, 8},
                                                      .interaction_values = {{1}, {}, {2, 3, -4}},
                                                      .max_weight = 9}}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<ImageCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_AddressTaken" : "_AtItsAddress");
    });

}  // namespace
