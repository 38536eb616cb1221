/*
 * Tests the built-in mapping sets, the summary line, and the per-model stores for q5 and t1. Those
 * stores live in subfolders of the main store's folder and share its lock. Loading a store returns
 * its built-in set when nothing is stored, migrates a legacy file into a document, and reports a
 * corrupt document. SetUp resets the scene-store lock before each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/profiles/default_mappings.h"
#include "app/profiles/mapping_file.h"
#include "app/profiles/model_stores.h"
#include "app/profiles/tests/profile_fixtures.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::profiles {
namespace {

using quelto::testing::ScratchDir;
using quelto::testing::write_file;

class ModelStoresTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_scene_store_lock_for_tests(); }
  ScratchDir dir_;
  settings::SettingsStore main() const { return fixtures::store_in(dir_.path(), true); }
};

TEST_F(ModelStoresTest, BuiltInSets) {
  EXPECT_EQ(xiaomi_default_mappings().actions.size(), 9u);
  EXPECT_TRUE(xiaomi_default_mappings().enabled);
  EXPECT_EQ(xiaomi_default_mappings().actions.at(model::RemoteButton::tv).double_,
            model::ButtonAction(model::OpenAppAction{"netease_music"}));
  EXPECT_EQ(t1_default_mappings().actions.size(), 2u);
  const model::ButtonMappings q5 = q5_default_mappings();
  EXPECT_EQ(q5.actions.size(), 14u);
  EXPECT_FALSE(q5.enabled);
  model::ButtonActionsCells win_d;
  win_d.single = model::ShortcutAction{model::KeyChord{{model::KeyCode::left_windows, model::KeyCode::d}}};
  EXPECT_EQ(q5.actions.at(model::RemoteButton::home), win_d);  // its double cell cleared
  EXPECT_EQ(q5.actions.at(model::RemoteButton::power), win_d);
  EXPECT_EQ(q5.actions.at(model::RemoteButton::ok), fixtures::single_key(model::KeyCode::enter));
  EXPECT_EQ(q5.actions.at(model::RemoteButton::menu), fixtures::single_key(model::KeyCode::apps));
  for (auto b : {model::RemoteButton::tv, model::RemoteButton::delete_, model::RemoteButton::play_pause}) {
    EXPECT_FALSE(q5.actions.contains(b));
  }
  // Nine buttons have three cells each, 27 in all: 18 shortcuts + 1 open-app + 8 disabled.
  EXPECT_EQ(format_button_mapping_summary(xiaomi_default_mappings()),
            "enabled=true button_count=9 shortcut_count=18 open_app_count=1 scroll_count=0 mouse_count=0 "
            "disabled_cell_count=8");
  // The empty set still reports enabled=true, its default.
  EXPECT_EQ(format_button_mapping_summary({}),
            "enabled=true button_count=0 shortcut_count=0 open_app_count=0 scroll_count=0 mouse_count=0 "
            "disabled_cell_count=0");
}

// Loading a missing or empty q5 folder gives the defaults and writes nothing, not even the folder.
TEST_F(ModelStoresTest, EmptyFolderGivesTheDefaultsAndCreatesNothing) {
  auto q5 = load_q5_store(main());
  ASSERT_TRUE(q5.has_value()) << q5.error();
  EXPECT_EQ(*q5, q5_default_mappings());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "q5"));
  std::filesystem::create_directories(dir_ / "q5");
  EXPECT_EQ(load_q5_store(main()).value(), q5_default_mappings());
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "q5"));
  EXPECT_EQ(load_t1_store(main()).value(), t1_default_mappings());
}

TEST_F(ModelStoresTest, StoresShareTheLockAndLiveInTheirFolders) {
  const settings::SettingsStore q5 = q5_settings_store(main());
  EXPECT_EQ(q5.path, dir_ / "q5" / "settings.json");
  EXPECT_FALSE(q5.standalone);
  EXPECT_EQ(t1_settings_store(main()).path, dir_ / "t1" / "settings.json");
  const settings::SettingsStore m = main();
  // The derived store shares the main store's lock object, not a copy of it.
  EXPECT_EQ(q5_settings_store(m).lock.get(), m.lock.get());
}

// Applying to t1 stores enabled=true, but loading t1 always reports enabled=false while keeping
// the actions.
TEST_F(ModelStoresTest, T1SetIsAlwaysHandedOutDisabled) {
  model::ButtonMappings on = t1_default_mappings();
  on.enabled = true;
  auto applied = apply_button_mapping_configuration(t1_settings_store(main()), on);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_TRUE(applied->second.enabled);
  auto loaded = load_t1_store(main());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->enabled);
  EXPECT_EQ(loaded->actions, on.actions);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t1" / "button-mappings.json"));  // never standalone
}

TEST_F(ModelStoresTest, LegacyFileIsMigratedAndACorruptDocumentFails) {
  std::filesystem::create_directories(dir_ / "q5");
  write_file(dir_ / "q5" / "button-mappings.json", R"({"actions":{"ok":{"type":"disabled"}}})");
  auto loaded = load_q5_store(main());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->actions.size(), 1u);
  EXPECT_TRUE(remote_profiles_exist(dir_ / "q5"));

  // Once the document is corrupt, the load fails with the same error even after the legacy file is
  // removed, so it does not fall back to migrating or to defaults.
  write_file(dir_ / "q5" / "remote-profiles-v2.json", "{");
  auto corrupt = load_q5_store(main());
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), "设备场景配置损坏，原文件已保留");
  std::filesystem::remove(dir_ / "q5" / "button-mappings.json");
  EXPECT_EQ(load_q5_store(main()).error(), "设备场景配置损坏，原文件已保留");
}

}  // namespace
}  // namespace quelto::app::profiles
