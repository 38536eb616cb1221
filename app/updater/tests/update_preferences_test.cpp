// The preference commands: settings.json and their lines.
#include <gtest/gtest.h>

#include "app/updater/tests/updater_fixture.h"

namespace quelto::app::updater::testing {
namespace {

using Lines = std::vector<std::string>;

class UpdatePreferencesTest : public UpdaterFixture {};

// A missing settings file reads as prereleases off; each load or save writes one line, and saving
// an unchanged value still writes its own ok line.
TEST_F(UpdatePreferencesTest, ReadWithoutSettingsThenSaveAndReadBack) {
  auto first = get_app_update_preferences(env(), store);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->include_prereleases);
  auto saved = set_app_update_preferences(env(), store, true);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->include_prereleases);
  // Saving the stored value again still rewrites and answers.
  ASSERT_TRUE(set_app_update_preferences(env(), store, true));
  auto read = get_app_update_preferences(env(), store);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->include_prereleases);
  // The file on disk holds the key in the formatting the store writes.
  EXPECT_NE(::quelto::testing::read_file(dir / "settings.json").find("\"check_prerelease_updates\": true"),
            std::string::npos);
  EXPECT_EQ(lines, (Lines{"updater.preference.load include_prereleases=false",
                          "updater.preference.save result=ok include_prereleases=true",
                          "updater.preference.save result=ok include_prereleases=true",
                          "updater.preference.load include_prereleases=true"}));
}

TEST_F(UpdatePreferencesTest, FolderThatCannotBeWrittenFailsTheSave) {
  // A file where the settings folder should be: no write succeeds there, not even as root.
  ::quelto::testing::write_file(dir / "blocked", "");
  // A store opened under that blocked path, with the fixture's clock; env() still sends lines to
  // the fixture.
  const settings::SettingsStore blocked = settings::open_settings_store(dir / "blocked" / "settings.json", clock);
  auto saved = set_app_update_preferences(env(), blocked, true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "保存预览版更新设置失败，请稍后重试");
  // The single line carries both the attempted value and the failure fields.
  EXPECT_EQ(lines, (Lines{"updater.preference.save result=write_failed include_prereleases=true "
                          "error_domain=settings error_code=write_failed reason=persistence_unavailable "
                          "retryable=true"}));
}

}  // namespace
}  // namespace quelto::app::updater::testing
