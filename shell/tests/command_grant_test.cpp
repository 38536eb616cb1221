/*
 * Tests the command grant built from the application configuration's opener URL scope. It checks
 * which "plugin:" keys each window label may call and that remote origins are refused. It also
 * checks which keys are gated, the scope values handed to opener's open_url, and GlobPattern
 * wildcard matching. The fixture builds the grant once per test. Its allowed() helper counts any
 * resolved entry as permission.
 */
#include "shell/command_grant.h"

#include <gtest/gtest.h>

#include "shell/config.h"

namespace quelto::shell {
namespace {

class CommandGrantTest : public ::testing::Test {
 protected:
  // The counts and per-window answers below depend on the configuration that app_config() returns.
  CommandGrant grant = build_command_grant(app_config().opener_url_scope);

  // The label is passed both as the window label and as the webview label. A non-empty list of
  // resolved entries means the call is allowed.
  bool allowed(std::string_view key, std::string_view label, const CallOrigin& origin = CallOrigin::local_content()) {
    return !resolve_command_access(grant, key, label, label, origin).empty();
  }
};

TEST_F(CommandGrantTest, HoldsNinetySevenKeysWithTheCapsuleEntryFirst) {
  // There are 97 keys, all of them in allowed lists. There are no denials and no global scopes,
  // and app commands are not gated as a rule.
  EXPECT_EQ(grant.allowed_by_key.size(), 97u);
  EXPECT_TRUE(grant.denied_by_key.empty());
  EXPECT_TRUE(grant.global_scopes.empty());
  EXPECT_FALSE(grant.gate_app_commands);

  std::size_t two = 0, one = 0;
  for (const auto& [key, entries] : grant.allowed_by_key) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    for (const auto& e : entries) {
      EXPECT_TRUE(e.allowed_origin.local) << key;
      EXPECT_TRUE(e.webview_labels.empty()) << key;
      ASSERT_EQ(e.window_labels.size(), 1u) << key;
      // Only open_url carries a scope id. Every entry needs a local origin and names exactly one
      // window label.
      EXPECT_EQ(e.scope_id.has_value(), key == "plugin:opener|open_url") << key;
    }
    // Keys granted to both windows list ai-capsule before main. The counts 92 + 5 add up to the 97
    // keys.
    if (entries.size() == 2) {
      ++two;
      EXPECT_EQ(entries[0].window_labels[0].text(), "ai-capsule") << key;
      EXPECT_EQ(entries[1].window_labels[0].text(), "main") << key;
    } else {
      ++one;
      EXPECT_EQ(entries.size(), 1u) << key;
    }
  }
  EXPECT_EQ(two, 92u);
  EXPECT_EQ(one, 5u);
}

TEST_F(CommandGrantTest, DecidesPerWindow) {
  struct Case {
    const char* key;
    bool main;
    bool capsule;
  };
  // Each case gives the answer for main and for ai-capsule. Some keys, such as show, hide, close
  // and the updater keys, reach neither window, and an unknown plugin gets nothing.
  const Case cases[] = {
      {"plugin:window|start_dragging", false, true},
      {"plugin:window|internal_toggle_maximize", true, true},
      {"plugin:app|set_app_theme", true, false},
      {"plugin:opener|open_url", true, false},
      {"plugin:opener|open_path", true, false},
      {"plugin:opener|reveal_item_in_dir", true, false},
      {"plugin:event|listen", true, true},
      {"plugin:window|theme", true, true},
      {"plugin:menu|set_as_windows_menu_for_nsapp", true, true},
      {"plugin:tray|set_tooltip", true, true},
      {"plugin:webview|internal_toggle_devtools", true, true},
      {"plugin:app|shell_version", true, true},
      {"plugin:window|set_title", false, false},
      {"plugin:window|hide", false, false},
      {"plugin:window|show", false, false},
      {"plugin:window|close", false, false},
      {"plugin:webview|create_webview_window", false, false},
      {"plugin:app|default_window_icon", false, false},
      {"plugin:updater|check", false, false},
      {"plugin:updater|download_and_install", false, false},
      {"plugin:opener|default_urls", false, false},
      {"plugin:nosuch|thing", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed(c.key, "main"), c.main) << c.key << " from main";
    EXPECT_EQ(allowed(c.key, "ai-capsule"), c.capsule) << c.key << " from ai-capsule";
    // The capture window, and any window the grant does not name, gets nothing.
    EXPECT_FALSE(allowed(c.key, "capture")) << c.key << " from capture";
    // A window label must match exactly: the pattern "main" does not cover "main2".
    EXPECT_FALSE(allowed(c.key, "main2")) << c.key;
  }
}

TEST_F(CommandGrantTest, RefusesRemoteOriginsEvenForGrantedCommands) {
  // Every entry requires a local origin, so a remote page resolves no entry even for keys that are
  // granted.
  const auto remote = CallOrigin::remote("https://example.com/index.html");
  EXPECT_FALSE(allowed("plugin:event|listen", "main", remote));
  EXPECT_FALSE(allowed("plugin:window|theme", "ai-capsule", remote));
}

TEST_F(CommandGrantTest, GatesPluginKeysAlwaysAndAppCommandsOnlyFromRemoteContent) {
  // Plugin keys are gated for local content as well. App commands such as get_settings are gated
  // only for remote content, and then refused because no entry grants them.
  EXPECT_TRUE(is_gated(grant, "plugin:window|theme", CallOrigin::local_content()));
  EXPECT_FALSE(is_gated(grant, "get_settings", CallOrigin::local_content()));
  const auto remote = CallOrigin::remote("https://example.com/");
  EXPECT_TRUE(is_gated(grant, "get_settings", remote));
  EXPECT_FALSE(allowed("get_settings", "main", remote));
}

TEST_F(CommandGrantTest, OpenUrlSeesExactlyTheTwoConfiguredPatterns) {
  // main gets one entry. Its "opener" scope yields the configured patterns in their configured
  // order, each as an object holding only "url".
  const auto entries = resolve_command_access(grant, "plugin:opener|open_url", "main", "main", CallOrigin::local_content());
  ASSERT_EQ(entries.size(), 1u);
  const ScopeValues scope = command_scope_values(grant, entries, "opener");
  ASSERT_EQ(scope.allowed_values.size(), 2u);
  EXPECT_TRUE(scope.denied_values.empty());
  const auto patterns = app_config().opener_url_scope;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* obj = scope.allowed_values[i].as_object();
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->size(), 1u);
    ASSERT_NE(obj->find("url"), nullptr);
    EXPECT_EQ(*obj->find("url")->as_string(), patterns[i]);
  }

  const auto path_entries =
      resolve_command_access(grant, "plugin:opener|open_path", "main", "main", CallOrigin::local_content());
  // open_path's entry has no scope id, so both value lists are empty.
  const ScopeValues none = command_scope_values(grant, path_entries, "opener");
  EXPECT_TRUE(none.allowed_values.empty());
  EXPECT_TRUE(none.denied_values.empty());
}

TEST(GlobPatternTest, MatchesWildcards) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // "*" matches any run of characters, including none. "?" matches exactly one character.
  // Everything else must match the whole text literally.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"http://h/intro/files/*", "http://h/intro/files/a.zip", true},
      {"http://h/intro/files/*", "http://h/intro/files/", true},
      {"http://h/intro/files/*", "http://h/intro/other/a.zip", false},
      {"https://v/Cable/", "https://v/Cable/x", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobPattern(c.pattern).matches(c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace quelto::shell
