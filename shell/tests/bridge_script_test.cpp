/*
 * Tests bridge_script_text, which opens a script with a frozen config object carrying the cloud
 * bases, the window theme and, when known, the config file path. It also checks that the script
 * exposes window.__QUELTO__. Embedded text is escaped so it stays one string and cannot close a
 * script tag. The cloud bases come from defaults or the environment, and only https addresses are
 * accepted.
 */
#include "shell/bridge_script.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quelto::shell {
namespace {

TEST(BridgeScriptTest, CarriesTheRunTimeConfiguration) {
  // With no theme, windowTheme is null. The expected prefix also fixes the key order: cloud
  // (accountBase, then automationBase), then windowTheme.
  const std::string plain = bridge_script_text(CloudBases{"https://a.example", "https://b.example"}, std::nullopt);
  EXPECT_TRUE(plain.starts_with("(function () {\n  \"use strict\";\n  var config = Object.freeze("
                                "{\"cloud\":{\"accountBase\":\"https://a.example\",\"automationBase\":"
                                "\"https://b.example\"},\"windowTheme\":null});"));
  EXPECT_NE(plain.find("window.__QUELTO__ = Object.freeze("), std::string::npos);
  // A theme appears as its lower-case name.
  EXPECT_NE(bridge_script_text(default_cloud_bases(), Theme::dark).find("\"windowTheme\":\"dark\""),
            std::string::npos);
  // Text from the environment cannot end the script early.
  EXPECT_EQ(bridge_script_text(CloudBases{"https://x/</script>", "https://y"}, std::nullopt).find("</script>"),
            std::string::npos);
}

TEST(BridgeScriptTest, CarriesTheMcpConfigPathOnlyWhenKnown) {
  const CloudBases cloud{"https://a.example", "https://b.example"};
  // Both a missing path and an empty path leave the key out entirely.
  EXPECT_EQ(bridge_script_text(cloud, std::nullopt).find("mcpConfigPath"), std::string::npos);
  EXPECT_EQ(bridge_script_text(cloud, std::nullopt, "").find("mcpConfigPath"), std::string::npos);
  const std::string with =
      bridge_script_text(cloud, Theme::light, "/opt/radezer_mcp_desktop_client/mcp_config.json");
  // The path key comes right after windowTheme and closes the object.
  EXPECT_NE(with.find("\"windowTheme\":\"light\",\"mcpConfigPath\":"
                      "\"/opt/radezer_mcp_desktop_client/mcp_config.json\"});"),
            std::string::npos);
  // A folder name with quotes, backslashes or "</" stays one string inside the script.
  const std::string odd = bridge_script_text(cloud, std::nullopt, "C:\\a \"b\"</script>\\mcp_config.json");
  EXPECT_NE(odd.find("\"mcpConfigPath\":\"C:\\\\a \\\"b\\\"\\u003c/script>\\\\mcp_config.json\"}"),
            std::string::npos);
}

TEST(BridgeScriptTest, NeverNamesTheAssistantBridge) {
  const CloudBases cloud{"https://a.example", "https://b.example"};
  // Neither the text "8931" nor "assistantBridge" appears, with or without a path.
  EXPECT_EQ(bridge_script_text(cloud, std::nullopt, "/x/mcp_config.json").find("8931"), std::string::npos);
  EXPECT_EQ(bridge_script_text(cloud, std::nullopt, "").find("assistantBridge"), std::string::npos);
}

TEST(BridgeScriptTest, CloudBasesMustBeHttps) {
  const CloudBases defaults = default_cloud_bases();
  EXPECT_TRUE(defaults.account.starts_with("https://"));
  EXPECT_TRUE(defaults.automation.starts_with("https://"));

  ::setenv("QUELTO_CLOUD_ACCOUNT_BASE", "https://127.0.0.1:8443", 1);
  ::setenv("QUELTO_CLOUD_AUTOMATION_BASE", "http://127.0.0.1:8080", 1);
  // Each base is checked on its own: the https account base is taken, while the http automation
  // base is rejected and its default kept. The variables are unset afterwards so other tests see
  // the defaults.
  const CloudBases got = cloud_bases_from_environment();
  ::unsetenv("QUELTO_CLOUD_ACCOUNT_BASE");
  ::unsetenv("QUELTO_CLOUD_AUTOMATION_BASE");
  EXPECT_EQ(got.account, "https://127.0.0.1:8443");
  EXPECT_EQ(got.automation, defaults.automation);
}

}  // namespace
}  // namespace quelto::shell
