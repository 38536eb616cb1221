// The bridge port a test build takes from QUELTO_TEST_BRIDGE_PORT: only a whole port number
// replaces the default, anything else leaves 8931. A build without the test hooks (release)
// never reads it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/assistant/bridge_client.h"

namespace quelto::app::assistant {
namespace {

TEST(AssistantBridgePortTest, OnlyAWholePortReplacesTheDefault) {
  const struct {
    std::optional<std::string> value;
    std::uint16_t port;
  } cases[] = {
      {std::nullopt, 8931}, {"40123", 40123}, {"1", 1},       {"65535", 65535}, {"", 8931},  {"0", 8931},
      {"65536", 8931},      {"-5", 8931},     {"123x", 8931}, {" 123", 8931},   {"0x10", 8931},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("QUELTO_TEST_BRIDGE_PORT", c.value->c_str(), 1);
    } else {
      ::unsetenv("QUELTO_TEST_BRIDGE_PORT");
    }
    const std::uint16_t want = QUELTO_TEST_HOOKS ? c.port : kAssistantBridgePort;
    EXPECT_EQ(assistant_bridge_port(), want) << c.value.value_or("(unset)");
    // The defaults of every request and check follow it.
    EXPECT_EQ(BridgeRequest{}.port, want);
  }
  ::unsetenv("QUELTO_TEST_BRIDGE_PORT");
}

}  // namespace
}  // namespace quelto::app::assistant
