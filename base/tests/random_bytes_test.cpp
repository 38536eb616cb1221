#include "base/random_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>

namespace quelto::base {
namespace {

TEST(RandomBytes, FillsTheWholeBufferAndNothingForAnEmptyOne) {
  EXPECT_TRUE(fill_random_bytes(std::span<std::uint8_t>()));
  // 4096 bytes, with a guard byte after them that stays untouched.
  std::array<std::uint8_t, 4097> a{};
  std::array<std::uint8_t, 4097> b{};
  ASSERT_TRUE(fill_random_bytes(std::span(a).first(4096)));
  ASSERT_TRUE(fill_random_bytes(std::span(b).first(4096)));
  EXPECT_NE(a, b);
  EXPECT_EQ(a[4096], 0);
  // The last 512 bytes all zero would be a filling that stopped short.
  int zeros = 0;
  for (std::size_t i = 3584; i < 4096; ++i) zeros += a[i] == 0 ? 1 : 0;
  EXPECT_LT(zeros, 512);
}

}  // namespace
}  // namespace quelto::base
