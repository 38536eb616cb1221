/*
 * Checks that parse_port accepts only plain decimal digits with a value from 1 to 65535, leading
 * zeros allowed. Signs, spaces, hex, fractions, zero and overflowing values all give nullopt,
 * including numbers that would wrap around to a valid port.
 */
#include "base/port_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quelto::base {
namespace {

TEST(PortTextTest, OnlyAWholeDecimalPortIsRead) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"8931", 8931},
      {"1", 1},
      {"65535", 65535},
      {"08931", 8931},  // leading zeros are still the same number
      {"", std::nullopt},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"4294967297", std::nullopt},  // 2^32 + 1 must not wrap to 1
      {"99999999999999999999", std::nullopt},
      {"123x", std::nullopt},
      {"x123", std::nullopt},
      {" 8931", std::nullopt},
      {"8931 ", std::nullopt},
      {"+8931", std::nullopt},
      {"-1", std::nullopt},
      {"0x22e3", std::nullopt},
      {"89.31", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

}  // namespace
}  // namespace quelto::base
