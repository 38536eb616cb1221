/*
 * Tests the update layer, which stores a mapping set in the profile document and installs it into
 * the engine of the platform. ProfileFakePlatform stands in for the engine and records every
 * install and action run. SetUp writes a one-profile document with rc003 active; current() reads a
 * model's stored set back through validated_scene for comparison. The tests cover which engine
 * receives a set, refusals that must install nothing, import limits, racing saves, and running and
 * validating single actions.
 */
#include "app/profiles/mapping_updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "app/profiles/action_test.h"
#include "app/profiles/mapping_file.h"
#include "app/profiles/profile_document.h"
#include "app/profiles/scene_resolution.h"
#include "app/profiles/tests/profile_fake_platform.h"
#include "app/profiles/tests/profile_fixtures.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::profiles {
namespace {

using fixtures::single_key;
using profile_fakes::ProfileFakePlatform;
using RM = model::RemoteModel;

class MappingUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_scene_store_lock_for_tests();
    write("rc003");
  }
  // Rewrites the whole document with the given active model. ASSERT_TRUE here only returns from
  // this helper on failure.
  void write(const std::string& active) {
    ASSERT_TRUE(write_remote_profiles(dir_.path(), fixtures::document_of(fixtures::simple_profile(), active)));
  }
  model::ButtonMappings current(const std::string& m) {
    // value() throws if the document cannot be read, which fails the calling test.
    return validated_scene(read_remote_profiles(dir_.path()).value().profiles.at(m));
  }
  model::ButtonMappings with_ok(model::KeyCode key) {
    model::ButtonMappings m;
    m.actions[model::RemoteButton::ok] = single_key(key);
    return m;
  }

  quelto::testing::ScratchDir dir_;
  // dir_ is declared above store_, so the directory exists before the store is built from its
  // path.
  settings::SettingsStore store_ = fixtures::store_in(dir_.path());
  ProfileFakePlatform platform_;
};

TEST_F(MappingUpdatesTest, TheStoredSetGoesToTheEngineOfTheModelHoldingIt) {
  const struct {
    const char* active;
    RM engine;
  } cases[] = {{"rc003", RM::rc003}, {"rc001", RM::rc001}, {"vox3", RM::rc001}, {"g10", RM::g10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active);
    write(c.active);
    auto saved = save_button_mappings(store_, platform_, with_ok(model::KeyCode::f2));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, current(c.active));
    // back() is the most recent install; earlier cases' installs remain in the list.
    ASSERT_FALSE(platform_.updates().empty());
    EXPECT_EQ(platform_.updates().back().model, c.engine);
    EXPECT_EQ(platform_.updates().back().mappings, *saved);
  }
}

TEST_F(MappingUpdatesTest, ResetStoresTheEmptySetAndARefusedStoreTouchesNoEngine) {
  // Reset stores and returns the empty set, which reports enabled=true.
  auto reset = reset_button_mappings(store_, platform_);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_TRUE(reset->enabled);
  EXPECT_TRUE(reset->actions.empty());
  EXPECT_EQ(current("rc003"), *reset);

  const std::string before = fixtures::document_bytes(dir_.path());
  model::ButtonMappings five = with_ok(model::KeyCode::a);
  model::ButtonActionsCells cells;
  cells.single = model::ShortcutAction{model::KeyChord{
      {model::KeyCode::a, model::KeyCode::b, model::KeyCode::c, model::KeyCode::d, model::KeyCode::e}}};
  five.actions[model::RemoteButton::ok] = cells;
  auto refused = save_button_mappings(store_, platform_, five);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a shortcut may contain at most 4 keys, got 5");
  // The single recorded update is the reset's install. The refused five-key save installed nothing
  // and left the document bytes unchanged.
  EXPECT_EQ(platform_.updates().size(), 1u);
  EXPECT_EQ(fixtures::document_bytes(dir_.path()), before);
}

TEST_F(MappingUpdatesTest, ImportStoresAndInstallsTheFilesSetAndRefusesLargeFiles) {
  const std::filesystem::path file = dir_.path() / "in.json";
  // Export writes the wrapper file that import reads, so the round trip must give back the same
  // set.
  ASSERT_TRUE(export_mapping_configuration_file(file, with_ok(model::KeyCode::f4)));
  auto imported = import_button_mappings(store_, platform_, file);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, with_ok(model::KeyCode::f4));
  EXPECT_EQ(platform_.engine_set(RM::rc003), *imported);

  // One byte over the limit is refused before anything is stored or installed, so the update count
  // stays at 1.
  quelto::testing::write_file(file, std::string(kMaxMappingConfigurationBytes + 1, ' '));
  auto big = import_button_mappings(store_, platform_, file);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "按键映射配置文件过大");
  EXPECT_EQ(platform_.updates().size(), 1u);
}

// Saves racing each other: whichever stores last also installs last, so the engine ends
// with the document's set.
TEST_F(MappingUpdatesTest, ConcurrentSavesLeaveTheEngineMatchingTheDocument) {
  std::vector<std::thread> threads;
  const model::KeyCode keys[] = {model::KeyCode::f1, model::KeyCode::f2, model::KeyCode::f3, model::KeyCode::f4,
                                 model::KeyCode::f5, model::KeyCode::f6};
  // Five rounds of six concurrent saves. After each join, the rc003 engine must hold exactly what
  // the document holds.
  for (int round = 0; round < 5; ++round) {
    for (model::KeyCode k : keys) {
      // A failing ASSERT_TRUE inside the lambda only returns from the lambda, but it still records
      // a test failure.
      threads.emplace_back([this, k] { ASSERT_TRUE(save_button_mappings(store_, platform_, with_ok(k))); });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(platform_.engine_set(RM::rc003), current("rc003"));
  }
}

TEST(ActionTest, RunsTheInstalledCellsActionDirectly) {
  ProfileFakePlatform platform;
  model::ButtonMappings set;
  set.enabled = false;  // not consulted
  set.actions[model::RemoteButton::ok] = single_key(model::KeyCode::f5);
  set.actions[model::RemoteButton::menu].single = model::OpenAppAction{"netease_music"};
  set.actions[model::RemoteButton::menu].double_ = model::ScrollAction{model::ScrollDirection::down, 3};
  set.actions[model::RemoteButton::menu].long_ = model::MouseClickAction{model::MouseClickKind::right};
  platform.install(RM::rc001, set);

  // An unmapped button and a disabled cell give the same error.
  auto none = action_under_test(platform, model::RemoteButton::back, model::ButtonTrigger::single);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoActionConfigured);
  auto disabled = action_under_test(platform, model::RemoteButton::ok, model::ButtonTrigger::long_);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error(), kNoActionConfigured);

  auto shortcut = action_under_test(platform, model::RemoteButton::ok, model::ButtonTrigger::single);
  ASSERT_TRUE(shortcut);
  EXPECT_EQ(action_test_failure_prefix(*shortcut), "测试快捷键任务失败：");
  auto status = run_action_test(platform, *shortcut);
  ASSERT_TRUE(status);
  // The batch and event counts come from the fake's SendInputStatus for a one-key shortcut.
  EXPECT_EQ(status->submitted_batches, 1u);
  EXPECT_EQ(status->submitted_events, 2u);

  auto open = action_under_test(platform, model::RemoteButton::menu, model::ButtonTrigger::single);
  ASSERT_TRUE(open);
  EXPECT_EQ(action_test_failure_prefix(*open), "测试打开应用任务失败：");
  // Launching an app submits no input, so its status is the default-constructed one.
  EXPECT_EQ(run_action_test(platform, *open).value(), model::SendInputStatus{});  // the empty status

  auto scroll = action_under_test(platform, model::RemoteButton::menu, model::ButtonTrigger::double_);
  EXPECT_EQ(action_test_failure_prefix(*scroll), "测试滚轮任务失败：");
  auto click = action_under_test(platform, model::RemoteButton::menu, model::ButtonTrigger::long_);
  EXPECT_EQ(action_test_failure_prefix(*click), "测试鼠标任务失败：");
  ASSERT_TRUE(run_action_test(platform, *scroll));
  ASSERT_TRUE(run_action_test(platform, *click));
  // The fake logs every action run in call order.
  EXPECT_EQ(platform.actions(),
            (std::vector<std::string>{"shortcut 1", "launch netease_music", "scroll 3", "mouse"}));

  // Once failures are switched on, the launch returns the platform error's text after a "SendInput
  // failed: " prefix.
  platform.fail_actions(model::PlatformError::send_input_failed("所选应用路径不存在，请重新标定"));
  auto failed = run_action_test(platform, *open);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "SendInput failed: 所选应用路径不存在，请重新标定");
}

TEST(ActionTest, ValidationNormalisesApplicationsAndReportsTheFirstProblem) {
  model::ButtonMappings set;
  // These two paths differ only in letter case, and the names have padding.
  set.applications = {{"  Code ", "C:\\Apps\\code.exe"}, {"Editor", "c:\\apps\\CODE.EXE"}};
  auto validated = validate_configuration_buttons(set);
  ASSERT_TRUE(validated) << validated.error();
  // One entry per path, letter case aside (which one stays is the list normaliser's rule).
  ASSERT_EQ(validated->applications.size(), 1u);

  // A scroll amount of 101 is outside 1..=100, so validation refuses it.
  set.actions[model::RemoteButton::ok].single = model::ScrollAction{model::ScrollDirection::up, 101};
  auto refused = validate_configuration_buttons(set);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SendInput backend failed with unknown delivery state: mouse amount must be within 1..=100");
}

}  // namespace
}  // namespace quelto::app::profiles
