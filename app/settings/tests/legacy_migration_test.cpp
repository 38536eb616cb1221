/*
 * Tests migrate_standalone_legacy_config, which copies settings.json and button-mappings.json from
 * a legacy folder into the configuration folder and reports each step as a text line to a
 * callback. The legacy folder is found as a sibling of the configuration folder, named
 * kLegacyApplicationIdentifier. The fixture builds that layout under a scratch directory and
 * collects the reported lines in order. Each test seeds the legacy folder, runs the migration,
 * then checks the copied files, the folder mode and the exact sequence of lines. The cases cover a
 * one-time copy, a missing legacy settings file, replaced mappings, per-file failures, a folder
 * that cannot be created and a trailing separator.
 */
#include "app/settings/legacy_migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings/tests/settings_test_support.h"

namespace quelto::app::settings {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

class LegacyMigrationTest : public ::testing::Test {
 protected:
  // Only the legacy folder is created; the configuration folder stays missing so tests can check
  // that the migration creates it.
  LegacyMigrationTest() { fs::create_directories(legacy); }

  void migrate() {
    // Every reported line is appended in order, so tests can compare the whole sequence with
    // ElementsAre.
    migrate_standalone_legacy_config(config, [this](std::string_view line) { lines.emplace_back(line); });
  }

  ScratchDir dir;
  fs::path config = dir / "Roaming" / "app.quelto.standalone";
  // Both paths share one parent, which is all the migration needs to find the legacy folder from
  // `config` alone.
  fs::path legacy = dir / "Roaming" / kLegacyApplicationIdentifier;
  std::vector<std::string> lines;
};

TEST_F(LegacyMigrationTest, FirstStartCopiesBothFilesOnce) {
  write_file(legacy / "settings.json", "{\"launch_at_login\":true}");
  write_file(legacy / "button-mappings.json", "{\"enabled\":true}");
  migrate();
  EXPECT_EQ(read_file(config / "settings.json"), "{\"launch_at_login\":true}");
  EXPECT_EQ(read_file(config / "button-mappings.json"), "{\"enabled\":true}");
  // The configuration folder the migration creates is private to its owner.
  EXPECT_EQ(testing::mode_of(config), 0700u);
  EXPECT_THAT(lines, ElementsAre("standalone legacy config migration: copied settings.json",
                                 "standalone legacy config migration: copied button-mappings.json"));
  EXPECT_TRUE(fs::exists(legacy / "settings.json"));  // left in place

  // The second start finds settings.json and does nothing.
  lines.clear();
  // Changing the legacy source proves the second run skips: an existing settings.json in the
  // configuration folder marks the migration as done, so no line is reported and the first copy
  // stays.
  write_file(legacy / "settings.json", "{\"changed\":1}");
  migrate();
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_EQ(read_file(config / "settings.json"), "{\"launch_at_login\":true}");
}

// A legacy settings.json is what starts a migration; mappings alone copy nothing, and the
// configuration folder is not even created.
TEST_F(LegacyMigrationTest, NothingWithoutALegacySettingsFile) {
  write_file(legacy / "button-mappings.json", "{}");
  migrate();
  EXPECT_FALSE(fs::exists(config));
  EXPECT_THAT(lines, IsEmpty());
}

// An existing configuration folder without settings.json still migrates, and the legacy mappings
// overwrite the ones already there.
TEST_F(LegacyMigrationTest, TheLegacyMappingsReplaceNewerOnes) {
  fs::create_directories(config);
  write_file(config / "button-mappings.json", "newer");
  write_file(legacy / "settings.json", "s");
  write_file(legacy / "button-mappings.json", "legacy");
  migrate();
  EXPECT_EQ(read_file(config / "button-mappings.json"), "legacy");
  EXPECT_EQ(read_file(config / "settings.json"), "s");
}

TEST_F(LegacyMigrationTest, OnlySettingsWhenTheLegacyFolderHasNoMappings) {
  write_file(legacy / "settings.json", "s");
  migrate();
  EXPECT_THAT(lines, ElementsAre("standalone legacy config migration: copied settings.json"));
  EXPECT_FALSE(fs::exists(config / "button-mappings.json"));
}

TEST_F(LegacyMigrationTest, AFailedCopyDoesNotStopTheNext) {
  write_file(legacy / "settings.json", "s");
  // The settings copy still succeeds, and the failed mappings copy is reported as a line instead
  // of ending the migration.
  fs::create_directory(legacy / "button-mappings.json");  // exists, but cannot be copied
  migrate();
  EXPECT_THAT(lines, ElementsAre("standalone legacy config migration: copied settings.json",
                                 "standalone legacy config migration: copy button-mappings.json failed: Is a "
                                 "directory (os error 5)"));

  // A target that cannot be replaced: a folder named button-mappings.json in the
  // configuration folder.
  ScratchDir other;
  // A second, separate tree so the failure comes from the target side instead of the source.
  const fs::path c = other / "app.quelto.standalone";
  const fs::path l = other / kLegacyApplicationIdentifier;
  fs::create_directories(l);
  fs::create_directories(c / "button-mappings.json");
  write_file(l / "settings.json", "s");
  write_file(l / "button-mappings.json", "m");
  lines.clear();
  migrate_standalone_legacy_config(c, [this](std::string_view line) { lines.emplace_back(line); });
  EXPECT_THAT(lines, ElementsAre("standalone legacy config migration: copied settings.json",
                                 "standalone legacy config migration: copy button-mappings.json failed: Is a "
                                 "directory (os error 5)"));
}

TEST_F(LegacyMigrationTest, AFolderThatCannotBeCreatedIsReported) {
  write_file(legacy / "settings.json", "s");
  // A file where the configuration folder should be.
  write_file(config, "");
  migrate();
  // Exactly one line: after the folder cannot be created, no copy is attempted.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("standalone legacy config migration: create dir failed: "));
}

TEST_F(LegacyMigrationTest, ATrailingSeparatorNamesTheSameFolder) {
  write_file(legacy / "settings.json", "s");
  // The same folder given with a trailing "/" must still resolve to the same sibling legacy folder
  // and copy into `config`.
  migrate_standalone_legacy_config(config.string() + "/", [this](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(read_file(config / "settings.json"), "s");
}

}  // namespace
}  // namespace quelto::app::settings
