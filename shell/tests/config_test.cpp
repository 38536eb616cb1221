/*
 * Checks the fixed settings returned by app_config and the Context that generate_context builds:
 * the product and package fields, the single main window, the updater's endpoint, its key and
 * plugin JSON, the opener's URL scope, and the context's icon, version, asset table and grant
 * table. Each test calls app_config again, so the tests share no state. A small local Base64
 * decoder lets the updater key be checked by the form of its decoded text.
 */
#include "shell/config.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/json/writer.h"
#include "shell/context.h"

namespace quelto::shell {
namespace {

// Shifts each 6-bit value into acc and emits a byte whenever 8 or more bits are held. '=' ends the
// loop, and any other character outside the alphabet returns "<invalid>", which the regex below
// cannot match. Example: "TWE=" gives 19, 22, 4; at 12 bits 'M' (77) is emitted with 4 bits left,
// at 10 bits 'a' (97) with 2 left, then '=' stops.
std::string base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) return "<invalid>";
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

TEST(AppConfigTest, CarriesTheProductAndTheMainWindow) {
  const AppConfig c = app_config();
  EXPECT_EQ(c.product_name, "岚咏 Mivora");
  EXPECT_EQ(c.version, "0.4.130");
  EXPECT_EQ(c.identifier, "app.tolvenard.narvelo.windows.standalone");
  EXPECT_EQ(c.package.package_name, "quelto-windows-app");
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.description, "");
  EXPECT_FALSE(c.csp.has_value());

  // ASSERT rather than EXPECT, because the lines below index windows[0].
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create_at_start);
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "岚咏 Mivora");
  // The braces sit inside parentheses so the macro does not split its arguments at the comma.
  EXPECT_EQ(w.size, (Size{1029, 732}));
  EXPECT_EQ(w.min_size, (Size{520, 440}));
  EXPECT_FALSE(w.max_size.has_value());
  EXPECT_TRUE(w.centered);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  EXPECT_FALSE(w.devtools);
  EXPECT_FALSE(w.file_drop);
  EXPECT_FALSE(w.theme.has_value());
}

TEST(AppConfigTest, UpdaterSettingsHaveTheFixedForms) {
  const AppConfig c = app_config();
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.updater.endpoints[0].ends_with("/intro/desktop-update.json"));

  // The public key: Base64 (152 characters) of a two-line minisign public-key file.
  ASSERT_EQ(c.updater.pubkey.size(), 152u);
  // When the match fails, the decoded text is streamed into the failure message, so it shows the
  // key file as it was read.
  const std::string file = base64_decode(c.updater.pubkey);
  EXPECT_TRUE(std::regex_match(file, std::regex("untrusted comment: minisign public key [0-9A-F]{16}\n"
                                                "RW[A-Za-z0-9+/]{54}\n")))
      << file;

  auto text = base::json::to_compact(updater_plugin_settings(c.updater));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"endpoints\":[\"" + c.updater.endpoints[0] + "\"],\"pubkey\":\"" + c.updater.pubkey +
                       "\",\"windows\":{\"installMode\":\"passive\"}}");
}

TEST(AppConfigTest, OpenerScopeHasTheVendorPageAndTheComponentFolder) {
  const AppConfig c = app_config();
  ASSERT_EQ(c.opener_url_scope.size(), 2u);
  EXPECT_TRUE(std::regex_match(c.opener_url_scope[0], std::regex("https://[a-z0-9.-]+/Cable/")));
  EXPECT_TRUE(std::regex_match(c.opener_url_scope[1], std::regex("http://[a-z0-9.-]+/intro/files/\\*")));
}

TEST(AppConfigTest, ContextCarriesIconAndPackage) {
  const AssetTable empty;
  const Context ctx = generate_context(empty);
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  EXPECT_EQ(ctx.default_window_icon->width, 16u);
  EXPECT_EQ(ctx.default_window_icon->height, 16u);
  // 16 × 16 pixels at 4 bytes each (RGBA) gives 1024 bytes.
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 1024u);
  EXPECT_EQ(ctx.package.version, "0.4.130");
  // The context points at the very table passed in, compared here by address.
  EXPECT_EQ(ctx.assets, &empty);
  EXPECT_EQ(ctx.grant.allowed_by_key.size(), 97u);
}

}  // namespace
}  // namespace quelto::shell
