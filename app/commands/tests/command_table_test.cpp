/*
 * Checks the static command table and the registry built on top of it. The table test walks every
 * row and checks that names are unique and within the length bounds, that lookup returns that very
 * row, that blocking rows are async and that window rules match window injection. Lookup is exact:
 * near-miss names find nothing. The registry takes a command's kind from the table rather than
 * from the caller, keeps the caller's kind only for names the table lacks, and ends a test build
 * when a name is registered twice.
 */
#include "app/commands/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/commands/command_registry.h"

namespace quelto::app::commands {
namespace {

TEST(CommandTableTest, TheRegisterOfCommands) {
  const auto table = command_table();
  // The count and both ends pin the table, so adding or removing a command means updating this
  // test.
  ASSERT_EQ(table.size(), 115u);
  EXPECT_EQ(table.front().name, "apply_radezer_patch");
  EXPECT_EQ(table.back().name, "write_wechat_send_mode");
  std::set<std::string_view> names;
  for (const CommandSpec& spec : table) {
    SCOPED_TRACE(spec.name);
    // insert().second is false for a name already seen, which flags a duplicate row.
    EXPECT_TRUE(names.insert(spec.name).second);
    EXPECT_GE(spec.name.size(), kShortestCommandName);
    EXPECT_LE(spec.name.size(), kLongestCommandName);
    // Compares addresses, so this relies on command_table() giving the same rows that
    // find_command_spec searches, not copies of them.
    EXPECT_EQ(find_command_spec(spec.name), &spec);
    // A blocking step belongs to an async command; window rules only to the six.
    if (spec.blocking) {
      EXPECT_EQ(spec.kind, CommandKind::async);
    }
    // A window rule other than any must hold exactly when the row injects the window, and the
    // reverse.
    EXPECT_EQ(spec.window != WindowRule::any, spec.injects_window());
  }
}

TEST(CommandTableTest, NearMissesAreNotCommands) {
  // Case, leading or trailing spaces, one character missing or extra, and the empty string must
  // all miss.
  for (const char* name : {"Get_feature_modules", "get_feature_modules ", "get_feature_module", " get_feature_modules",
                           "get_feature_modulesx", "export_button_mapping_configuratio",
                           "export_button_mapping_configuration_", "", "mcp_get_add"}) {
    EXPECT_EQ(find_command_spec(name), nullptr) << name;
  }
  const CommandSpec* exp = find_command_spec("export_button_mapping_configuration");
  const CommandSpec* imp = find_command_spec("import_button_mapping_configuration");
  ASSERT_NE(exp, nullptr);
  ASSERT_NE(imp, nullptr);
  // Two long names that differ only in their first word still resolve to different rows.
  EXPECT_NE(exp, imp);
}

TEST(CommandTableTest, RowsCarryKindArgumentsInjectionsAndTexts) {
  // These lookups are dereferenced without a null check, so each name used here must exist in the
  // table.
  const CommandSpec& connect = *find_command_spec("connect_remote");
  EXPECT_EQ(connect.kind, CommandKind::async);
  EXPECT_TRUE(connect.blocking);
  ASSERT_EQ(connect.args().size(), 1u);
  EXPECT_EQ(connect.args()[0].key, "deviceId");
  EXPECT_TRUE(connect.injects_app() && connect.injects_state() && !connect.injects_window());
  EXPECT_EQ(connect.task_failure.text, "连接任务失败：");
  // The audio tests show a description following such a prefix in the error text; import below has
  // it off and fails with the bare text.
  EXPECT_TRUE(connect.task_failure.with_description);

  const CommandSpec& profile = *find_command_spec("save_remote_profile");
  ASSERT_EQ(profile.args().size(), 3u);
  EXPECT_EQ(profile.args()[1].key, "revision");
  EXPECT_EQ(profile.kind, CommandKind::sync);

  const CommandSpec& q5 = *find_command_spec("q5_mapping_configuration");
  ASSERT_EQ(q5.args().size(), 2u);
  EXPECT_FALSE(q5.args()[0].optional);
  EXPECT_TRUE(q5.args()[1].optional);

  const CommandSpec& relay = *find_command_spec("send_radezer_bridge_request");
  EXPECT_EQ(relay.kind, CommandKind::async);
  EXPECT_FALSE(relay.blocking);
  ASSERT_EQ(relay.args().size(), 4u);
  EXPECT_EQ(relay.args()[0].key, "path");
  EXPECT_FALSE(relay.args()[0].optional);
  EXPECT_EQ(relay.args()[3].key, "timeoutMs");
  EXPECT_TRUE(relay.args()[1].optional && relay.args()[2].optional && relay.args()[3].optional);
  EXPECT_EQ(relay.window, WindowRule::any);

  EXPECT_EQ(find_command_spec("set_ai_capsule_collapsed")->window, WindowRule::capsule_label);
  EXPECT_EQ(find_command_spec("set_ai_capsule_collapsed")->window_refusal, "仅可调整字幕浮窗");
  EXPECT_EQ(find_command_spec("import_configuration_file")->task_failure.text, "导入任务失败");
  EXPECT_FALSE(find_command_spec("import_configuration_file")->task_failure.with_description);
  EXPECT_EQ(find_command_spec("apply_radezer_patch")->task_failure.text, "岚宝更新任务未完成");
  EXPECT_FALSE(find_command_spec("apply_radezer_patch")->task_failure.with_description);
  EXPECT_EQ(find_command_spec("pick_custom_app")->kind, CommandKind::sync);
  EXPECT_EQ(find_command_spec("get_ai_capsule_status")->injects, kInjectNone);
}

TEST(CommandRegistryTest, TheRegisterDecidesTheKind) {
  CommandRegistry registry;
  // A body that only returns a null result; the test is about the kinds, not about what the body
  // does.
  auto body = [](const base::json::Value&) -> BodyResult { return null_result(); };
  registry.add("pick_custom_app", CommandKind::async, body);
  registry.add("set_feature_modules", CommandKind::sync, body);
  registry.add("stand_in_command_name", CommandKind::async, body);
  // The table wins over the kind passed to add: pick_custom_app was added as async and reads sync,
  // set_feature_modules the reverse, and it also becomes blocking.
  EXPECT_EQ(registry.find("pick_custom_app")->kind, CommandKind::sync);
  EXPECT_EQ(registry.find("set_feature_modules")->kind, CommandKind::async);
  EXPECT_TRUE(registry.find("set_feature_modules")->blocking);
  EXPECT_EQ(registry.find("stand_in_command_name")->kind, CommandKind::async);
  // A name absent from the table keeps the kind it was given and has no spec.
  EXPECT_EQ(registry.find("stand_in_command_name")->spec, nullptr);

  EXPECT_EQ(registry.size(), 3u);
  // Registry lookup is exact as well: a trailing space misses.
  EXPECT_EQ(registry.find("pick_custom_app "), nullptr);
}

// Two areas registering one name is caught where the commands are registered, at start: a
// test build ends there, naming the command.
TEST(CommandRegistryDeathTest, ASecondRegistrationOfANameEndsATestBuild) {
  auto body = [](const base::json::Value&) -> BodyResult { return null_result(); };
  // EXPECT_DEATH runs the block in a child process and requires its output to match the text, so
  // the message must name the command.
  EXPECT_DEATH(
      {
        CommandRegistry registry;
        registry.add("get_feature_modules", CommandKind::sync, body);
        registry.add_call("get_feature_modules", [](const CommandCall&) { return null_result(); });
      },
      "command get_feature_modules is registered twice");
}

}  // namespace
}  // namespace quelto::app::commands
