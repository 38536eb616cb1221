/*
 * Tests the settings store: opening, load_settings_locked, the per-field savers, and the byte
 * parser and path helpers. The fixture opens a store on config/settings.json with a manual clock
 * and a captured log, so corrupt-copy names come from a controlled wall time and log lines can be
 * compared exactly. Loading a usable file refreshes settings.last-good.json when it differs.
 * Loading an unusable one preserves it as settings.corrupt-<time>.json, restores from a usable
 * last-good copy or from defaults, writes that back and logs a recover line. Each saver first
 * loads, with the same recovery, then changes only its own fields and writes the pretty encoding,
 * failing with a labelled message.
 */
#include "app/settings/settings_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/settings/tests/settings_test_support.h"
#include "base/atomic_write.h"
#include "base/json/record.h"

namespace quelto::app::settings {
namespace {

namespace fs = std::filesystem;


using testing::CapturedLog;
using testing::names_starting;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The exact log line of a recovery; `source` tells whether last-good or defaults supplied the
// restored document.
constexpr const char* kRecoverFromLastGood =
    "settings action=recover result=passed source=last_good original_preserved=true";
constexpr const char* kRecoverFromDefaults =
    "settings action=recover result=passed source=defaults original_preserved=true";

// Savers write exactly this pretty form, so tests compare whole files with it; value() throws if
// encoding fails.
std::string pretty(const model::AppSettings& s) { return base::json::encode(s, base::json::Style::pretty).value(); }

class SettingsStoreTest : public ::testing::Test {
 protected:
  SettingsStoreTest() : log(dir / "diagnostic.log") {
    fs::create_directory(config);
    // The store takes the manual clock, which names the corrupt copies; the log is attached after
    // opening.
    store = open_settings_store(config / "settings.json", clock);
    store.log = log.get();
  }

  fs::path settings_file() const { return store.path; }
  fs::path last_good_file() const { return config / "settings.last-good.json"; }
  std::vector<std::string> corrupt_files() const { return names_starting(config, "settings.corrupt-"); }

  ScratchDir dir;
  fs::path config = dir / "config";
  base::ManualClock clock;
  CapturedLog log;
  SettingsStore store;
};

TEST_F(SettingsStoreTest, OpenResolvesTheFolderAndKeepsAMissingOneAsGiven) {
  fs::create_directory_symlink(config, dir / "link");
  const SettingsStore via_link = open_settings_store(dir / "link" / "settings.json", clock);
  // The folder is canonicalised through the symlink, while a folder that does not exist is kept
  // exactly as given.
  EXPECT_EQ(via_link.path, fs::canonical(config) / "settings.json");
  EXPECT_FALSE(via_link.standalone);
  // Each open creates its own lock, while copies share it; RacingSaversBothLand relies on this
  // sharing.
  EXPECT_NE(via_link.lock, store.lock);  // every open makes its own lock

  const SettingsStore missing = open_settings_store(dir / "nowhere" / "settings.json", clock);
  EXPECT_EQ(missing.path, dir / "nowhere" / "settings.json");

  const SettingsStore copy = store;  // copies handed to tasks share the lock
  EXPECT_EQ(copy.lock, store.lock);
}

TEST_F(SettingsStoreTest, FirstStartReadsDefaultsAndCreatesNothingUntilTheFirstSave) {
  auto loaded = load_settings_locked(store);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, model::AppSettings{});
  // First start yields defaults without creating any file, not even the folder contents.
  EXPECT_THAT(names_starting(config, ""), IsEmpty());

  ASSERT_TRUE(save_theme_preference(store, model::ThemePreference::dark));
  model::AppSettings expected;
  expected.theme_preference = model::ThemePreference::dark;
  const std::string text = read_file(settings_file());
  EXPECT_EQ(text, pretty(expected));
  EXPECT_THAT(text, HasSubstr("\"schema_version\": 3,"));
  // The first save writes the last-good copy with the same bytes, and settings.json is private to
  // its owner.
  EXPECT_EQ(read_file(last_good_file()), text);
  EXPECT_EQ(testing::mode_of(settings_file()), 0600u);
  EXPECT_EQ(load_settings_locked(store).value(), expected);
}

TEST_F(SettingsStoreTest, SaverCreatesAMissingFolderPrivately) {
  SettingsStore deep = open_settings_store(dir / "a" / "b" / "settings.json", clock);
  deep.log = log.get();
  ASSERT_TRUE(save_launch_at_login_setting(deep, true));
  EXPECT_EQ(testing::mode_of(dir / "a"), 0700u);
  // Every missing level of the folder is created with mode 0700.
  EXPECT_EQ(testing::mode_of(dir / "a" / "b"), 0700u);
  EXPECT_TRUE(load_settings_locked(deep).value().launch_at_login);
}

TEST_F(SettingsStoreTest, ByteOrderMarkIsAcceptedAndCopiedToLastGood) {
  const std::string text = "\xEF\xBB\xBF{\"launch_at_login\": true}";
  write_file(settings_file(), text);
  auto loaded = load_settings_locked(store);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->launch_at_login);
  // The last-good copy holds the file's bytes, byte order mark included, not a re-encoding.
  EXPECT_EQ(read_file(last_good_file()), text);
  EXPECT_EQ(read_file(settings_file()), text);
  EXPECT_THAT(corrupt_files(), IsEmpty());
}

TEST_F(SettingsStoreTest, NormalisedValuesStayOnDiskUntilTheNextSave) {
  const std::string text = R"({"schema_version": 1, "gain_db": 99, "future": {"x": 1}, "launch_at_login": true})";
  write_file(settings_file(), text);
  auto loaded = load_settings_locked(store);
  ASSERT_TRUE(loaded) << loaded.error();
  // Loading normalises only in memory: schema_version 1 becomes 3, gain_db 99 becomes 24.0, and
  // the unknown top-level key is accepted; the file keeps its text until a save.
  EXPECT_EQ(loaded->schema_version, 3u);
  EXPECT_EQ(loaded->gain_db, 24.0f);
  EXPECT_EQ(read_file(settings_file()), text);

  ASSERT_TRUE(save_prerelease_update_setting(store, true));
  const std::string saved = read_file(settings_file());
  EXPECT_THAT(saved, HasSubstr("\"schema_version\": 3,"));
  EXPECT_THAT(saved, HasSubstr("\"gain_db\": 24.0,"));
  EXPECT_THAT(saved, HasSubstr("\"launch_at_login\": true,"));
  EXPECT_THAT(saved, HasSubstr("\"check_prerelease_updates\": true,"));
  // The save writes the normalised document, so the unknown top-level key is dropped.
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("future")));
}

TEST_F(SettingsStoreTest, DamagedFileIsPreservedAndReplacedFromLastGood) {
  model::AppSettings good;
  good.selected_remote_id = "remote-7";
  write_file(last_good_file(), pretty(good));
  const std::string damaged = "{\"launch_at_login\": tr";
  write_file(settings_file(), damaged);

  auto loaded = load_settings_locked(store);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, good);
  // The corrupt copy is named after the manual clock's wall time since the epoch, so the expected
  // name can be built exactly.
  const std::string corrupt = "settings.corrupt-" +
                              std::to_string(clock.wall_now().time_since_epoch().count()) + ".json";
  EXPECT_THAT(corrupt_files(), ElementsAre(corrupt));
  EXPECT_EQ(read_file(config / corrupt), damaged);
  // The preserved corrupt copy is private, like settings.json.
  EXPECT_EQ(testing::mode_of(config / corrupt), 0600u);
  EXPECT_EQ(read_file(settings_file()), pretty(good));
  EXPECT_EQ(read_file(last_good_file()), pretty(good));
  EXPECT_THAT(log.messages(), ElementsAre(kRecoverFromLastGood));
}

TEST_F(SettingsStoreTest, UnusableFilesFallBackToDefaultsWithoutAUsableLastGood) {
  const struct {
    const char* name;
    std::string settings;
    std::optional<std::string> last_good;
  } cases[] = {
      {"truncated, no last-good", "{\"gain_db\": 1", std::nullopt},
      {"unknown capsule key", R"({"ai_capsule_content": {"transcription": false, "x": true}})", std::nullopt},
      {"invalid UTF-8", "{\"selected_remote_id\": \"\xC3\x28\"}", std::nullopt},
      {"invalid UTF-8 outside strings", "{}\xFF", std::nullopt},
      {"unknown enum value", R"({"voice_trigger_mode": "toggle"})", std::nullopt},
      {"empty file", "", std::nullopt},
      {"damaged last-good", "[", std::string("{\"gain_db\": ")},
      {"last-good with a bad key", "[", std::string(R"({"ai_capsule_content": {"y": 1}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and log, so corrupt copies and messages from earlier cases
    // cannot be counted.
    ScratchDir case_dir;
    CapturedLog case_log(case_dir / "diagnostic.log");
    SettingsStore s = open_settings_store(case_dir / "settings.json", clock);
    s.log = case_log.get();
    write_file(s.path, c.settings);
    if (c.last_good) write_file(case_dir / "settings.last-good.json", *c.last_good);

    auto loaded = load_settings_locked(s);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, model::AppSettings{});
    const auto corrupt = names_starting(case_dir.path(), "settings.corrupt-");
    ASSERT_THAT(corrupt, SizeIs(1));
    EXPECT_EQ(read_file(case_dir / corrupt[0]), c.settings);
    EXPECT_EQ(read_file(s.path), pretty(model::AppSettings{}));
    EXPECT_EQ(read_file(case_dir / "settings.last-good.json"), pretty(model::AppSettings{}));
    EXPECT_THAT(case_log.messages(), ElementsAre(kRecoverFromDefaults));
  }
}

TEST_F(SettingsStoreTest, TwoRecoveriesKeepTwoCorruptCopies) {
  write_file(settings_file(), "{");
  ASSERT_TRUE(load_settings_locked(store));
  // Advancing one nanosecond gives the second corrupt copy a different name.
  clock.advance(std::chrono::nanoseconds(1));
  write_file(settings_file(), "{{");
  ASSERT_TRUE(load_settings_locked(store));
  const auto corrupt = corrupt_files();
  ASSERT_THAT(corrupt, SizeIs(2));
  EXPECT_NE(corrupt[0], corrupt[1]);
  // The first write-back refreshed the last-good copy, which the second one restores.
  EXPECT_THAT(log.messages(), ElementsAre(kRecoverFromDefaults, kRecoverFromLastGood));
}

TEST_F(SettingsStoreTest, CorruptCopyIsNeverOverwritten) {
  write_file(settings_file(), "{");
  ASSERT_TRUE(load_settings_locked(store));
  // With the clock unchanged, the second corrupt copy would take the same name; the recovery fails
  // rather than overwrite it and leaves settings.json as it was.
  write_file(settings_file(), "{{");  // same instant: the name is taken
  auto second = load_settings_locked(store);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "备份损坏设置失败：File exists (os error 183)");
  EXPECT_EQ(read_file(settings_file()), "{{");
  EXPECT_EQ(read_file(config / corrupt_files().at(0)), "{");
}

TEST_F(SettingsStoreTest, ClockBefore1970FailsTheRecoveryAndTouchesNothing) {
  // A wall time before the epoch gives no timestamp for a corrupt-copy name, so the recovery fails
  // before changing any file.
  clock.set_wall(base::Clock::WallTime(-std::chrono::seconds(1)));
  write_file(settings_file(), "{");
  auto loaded = load_settings_locked(store);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "无法生成设置备份时间");
  EXPECT_EQ(read_file(settings_file()), "{");
  EXPECT_THAT(corrupt_files(), IsEmpty());
  EXPECT_FALSE(fs::exists(last_good_file()));

  auto saved = save_selected_remote(store, "r");  // a saver reports the same and writes nothing
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "无法生成设置备份时间");
  EXPECT_EQ(read_file(settings_file()), "{");
}

TEST_F(SettingsStoreTest, UnreadableFileIsReportedAndLeftAlone) {
  // A directory at settings.json is a read error, not damage: no corrupt copy is made, and a saver
  // fails with the same message because it loads first.
  fs::create_directory(settings_file());
  auto loaded = load_settings_locked(store);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "读取应用设置失败：Is a directory (os error 5)");
  auto saved = save_launch_at_login_setting(store, true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), loaded.error());
  EXPECT_THAT(corrupt_files(), IsEmpty());
}

TEST_F(SettingsStoreTest, SaverOnADamagedFileRecoversFirst) {
  write_file(settings_file(), "{\"theme_preference\": \"purple\"}");
  // The saver recovers to defaults, preserving the damaged file, then applies its own change on
  // top.
  ASSERT_TRUE(save_audio_endpoint_settings(store, std::string("ep-1"), std::nullopt));
  ASSERT_THAT(corrupt_files(), SizeIs(1));
  EXPECT_EQ(read_file(config / corrupt_files()[0]), "{\"theme_preference\": \"purple\"}");
  model::AppSettings expected;
  expected.audio_endpoint_id = "ep-1";
  EXPECT_EQ(read_file(settings_file()), pretty(expected));
  EXPECT_EQ(read_file(last_good_file()), pretty(expected));
  EXPECT_THAT(log.messages(), ElementsAre(kRecoverFromDefaults));
}

TEST_F(SettingsStoreTest, EachSaverChangesOnlyItsOwnMembers) {
  model::AppSettings start;
  start.selected_remote_id = "remote";
  start.audio_endpoint_id = "ep";
  start.audio_endpoint_name = "Speakers";
  start.ai_capsule_content.key_scene = false;
  start.usage_statistics.days["2026-01-01"] = model::DailyUsage{1, 2, 3.5};
  write_file(settings_file(), pretty(start));

  // With both arguments nullopt, the capsule saver leaves every member unchanged.
  ASSERT_TRUE(save_capsule_display_settings(store, std::nullopt, std::nullopt));
  EXPECT_EQ(load_settings_locked(store).value(), start);

  model::AiCapsuleContent content{false, true, false, true};
  ASSERT_TRUE(save_capsule_display_settings(store, false, content));
  model::AppSettings expected = start;
  expected.subtitle_enabled = false;
  expected.ai_capsule_content = content;
  EXPECT_EQ(load_settings_locked(store).value(), expected);

  // For the audio endpoint saver, nullopt clears the id instead of leaving it.
  ASSERT_TRUE(save_audio_endpoint_settings(store, std::nullopt, std::string("Headset")));
  expected.audio_endpoint_id.reset();
  expected.audio_endpoint_name = "Headset";
  ASSERT_TRUE(save_selected_remote(store, std::nullopt));
  expected.selected_remote_id.reset();
  ASSERT_TRUE(save_launch_at_login_setting(store, true));
  expected.launch_at_login = true;
  ASSERT_TRUE(save_theme_preference(store, model::ThemePreference::light));
  expected.theme_preference = model::ThemePreference::light;
  ASSERT_TRUE(save_prerelease_update_setting(store, true));
  expected.check_prerelease_updates = true;
  EXPECT_EQ(load_settings_locked(store).value(), expected);
  EXPECT_EQ(read_file(settings_file()), pretty(expected));
  // A cleared optional is written as an explicit null.
  EXPECT_THAT(read_file(settings_file()), HasSubstr("\"selected_remote_id\": null,"));
}

// Each saver loads, changes and writes under the lock that the copy shares; if the two threads
// interleaved without it, one change could be overwritten by the other's stale document.
TEST_F(SettingsStoreTest, RacingSaversBothLand) {
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(save_theme_preference(store, model::ThemePreference::system));
    ASSERT_TRUE(save_launch_at_login_setting(store, false));
    const SettingsStore copy = store;
    std::thread a([&] { EXPECT_TRUE(save_theme_preference(copy, model::ThemePreference::dark)); });
    std::thread b([&] { EXPECT_TRUE(save_launch_at_login_setting(store, true)); });
    a.join();
    b.join();
    const model::AppSettings after = load_settings_locked(store).value();
    ASSERT_EQ(after.theme_preference, model::ThemePreference::dark) << round;
    ASSERT_TRUE(after.launch_at_login) << round;
  }
}

TEST_F(SettingsStoreTest, IdenticalLastGoodIsNotRewritten) {
  ASSERT_TRUE(save_launch_at_login_setting(store, true));
  const ino_t before = testing::inode_of(last_good_file());
  ASSERT_NE(before, 0u);
  ASSERT_TRUE(load_settings_locked(store));
  ASSERT_TRUE(load_settings_locked(store));
  // Loading with an identical last-good copy leaves the file alone; the inode shows this, because
  // an atomic rewrite would replace the file.
  EXPECT_EQ(testing::inode_of(last_good_file()), before);  // an atomic rewrite would replace the file

  write_file(last_good_file(), "stale");
  // A differing last-good copy is refreshed on load to match settings.json.
  ASSERT_TRUE(load_settings_locked(store));
  EXPECT_EQ(read_file(last_good_file()), read_file(settings_file()));
}

TEST_F(SettingsStoreTest, WriteFailuresCarryTheirLabels) {
  ASSERT_TRUE(save_launch_at_login_setting(store, true));
  const std::string before = read_file(settings_file());
  // While this object lives, atomic writes to settings.json fail with EISDIR.
  const base::ScopedAtomicWriteFailureForTests blocked(config / "settings.json", EISDIR);

  const struct {
    const char* label;
    std::function<base::Expected<void, std::string>()> save;
  } savers[] = {
      {"保存AI胶囊设置", [&] { return save_capsule_display_settings(store, false, std::nullopt); }},
      {"保存音频端点设置", [&] { return save_audio_endpoint_settings(store, std::nullopt, std::nullopt); }},
      {"保存开机自启动设置", [&] { return save_launch_at_login_setting(store, false); }},
      {"保存外观设置", [&] { return save_theme_preference(store, model::ThemePreference::dark); }},
      {"保存小米语音遥控器设置", [&] { return save_selected_remote(store, std::string("r")); }},
      {"保存预览版更新设置", [&] { return save_prerelease_update_setting(store, true); }},
  };
  for (const auto& s : savers) {
    auto result = s.save();
    ASSERT_FALSE(result) << s.label;
    // Each saver prefixes the system message with its own label, so a failure tells which setting
    // was lost.
    EXPECT_EQ(result.error(), std::string(s.label) + "失败：Is a directory (os error 5)");
  }
  EXPECT_EQ(read_file(settings_file()), before);

  write_file(settings_file(), "{");  // a recovery whose write-back fails keeps its corrupt copy
  auto loaded = load_settings_locked(store);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "恢复应用设置失败：Is a directory (os error 5)");
  EXPECT_THAT(corrupt_files(), SizeIs(1));
  EXPECT_EQ(read_file(settings_file()), "{");
}

TEST_F(SettingsStoreTest, FolderThatCannotBeMadeFailsTheSaver) {
  write_file(dir / "plain-file", "");
  SettingsStore blocked = open_settings_store(dir / "plain-file" / "sub" / "settings.json", clock);
  EXPECT_EQ(load_settings_locked(blocked).value(), model::AppSettings{});  // a missing folder reads as defaults
  auto saved = save_theme_preference(blocked, model::ThemePreference::dark);
  ASSERT_FALSE(saved);
  // Creating the folder fails because one part of its path is a plain file.
  EXPECT_EQ(saved.error(), "创建应用设置目录失败：Not a directory (os error 3)");
}

TEST_F(SettingsStoreTest, FailedLastGoodRefreshIsOnlyLogged) {
  const base::ScopedAtomicWriteFailureForTests blocked(config / "settings.last-good.json", EISDIR);
  ASSERT_TRUE(save_theme_preference(store, model::ThemePreference::dark));
  EXPECT_EQ(load_settings_locked(store).value().theme_preference, model::ThemePreference::dark);
  EXPECT_FALSE(fs::exists(last_good_file()));
  // A failed last-good refresh is only logged: the save and the following load both succeed and
  // each logs one failed backup line.
  EXPECT_THAT(log.messages(),
              ElementsAre("settings action=backup result=failed", "settings action=backup result=failed"));
}

TEST(SettingsBytes, SkipsOneByteOrderMarkOnly) {
  EXPECT_TRUE(parse_settings_bytes("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(parse_settings_bytes("\xEF\xBB\xBF\xEF\xBB\xBF{}"));
  EXPECT_FALSE(parse_settings_bytes("\xEF\xBB\xBF"));
  // Exactly one leading byte order mark is skipped, a mark with nothing after it fails,
  // surrounding whitespace is accepted, and gain_db -3 comes back as 0.0.
  EXPECT_EQ(parse_settings_bytes(" {\"gain_db\": -3}\n").value().gain_db, 0.0f);
}

TEST(SettingsPaths, CopiesAreNamedAfterTheSettingsFile) {
  EXPECT_EQ(last_good_settings_path("/c/settings.json"), fs::path("/c/settings.last-good.json"));
  EXPECT_EQ(corrupt_settings_path("/c/settings.json", "12"), fs::path("/c/settings.corrupt-12.json"));
  // The copies are named from the file's stem, so settings.json and settings give the same
  // last-good name.
  EXPECT_EQ(last_good_settings_path("/c/settings"), fs::path("/c/settings.last-good.json"));
}

}  // namespace
}  // namespace quelto::app::settings
