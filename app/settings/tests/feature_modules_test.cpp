/*
 * Tests FeatureModuleState, which loads a feature-switch JSON file from a config folder, writes
 * back a normalized copy, and later saves requested switch sets after applying dependency rules.
 * Fixture tests share one scratch folder, one captured log and one state object. Table-driven
 * tests build a fresh state for each case, because a state keeps the file path from its first
 * successful load. Each test checks up to three views: the stored set read through with_stored,
 * the set current() reports with unavailable switches forced off, and the file's bytes. A failed
 * load leaves the file's bytes unchanged and current() all off.
 */
#include "app/settings/feature_modules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "app/settings/tests/settings_test_support.h"
#include "base/atomic_write.h"
#include "base/json/writer.h"

namespace quelto::app::settings {
namespace {

namespace fs = std::filesystem;

using Kind = FeatureModulesLoadError::Kind;
using testing::CapturedLog;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These are the exact bytes a normalized write produces for the standalone default, with every
// switch false except input_controls. The keys are in a fixed order that is not alphabetical,
// unlike the order modules_to_value gives.
constexpr const char* kStandaloneFile =
    R"({"radezer":false,"wechat":false,"group_watch":false,"automation":false,"mcp":false,"cloud":false,)"
    R"("home":false,"cloud_automation":false,"attendance":false,"vox3":false,"window_recognition":false,)"
    R"("input_controls":true})";
// This is the full default as stored. attendance, vox3 and window_recognition stay false even
// here, while group_watch and cloud_automation are stored true although current() reports them
// false.
constexpr const char* kFullFile =
    R"({"radezer":true,"wechat":true,"group_watch":true,"automation":true,"mcp":true,"cloud":true,)"
    R"("home":true,"cloud_automation":true,"attendance":false,"vox3":false,"window_recognition":false,)"
    R"("input_controls":true})";

// Starts from a default Modules and clears input_controls. current() must report this set before
// any load and after a failed one.
model::Modules all_off() {
  model::Modules m;
  m.input_controls = false;
  return m;
}

class FeatureModulesTest : public ::testing::Test {
 protected:
  // log is declared before state, so it is built first, and state can take log.get() safely. The
  // first constructor argument is null in every test here.
  FeatureModulesTest() : log(dir / "diagnostic.log"), state(nullptr, log.get()) {}

  // This is where the feature file is expected under config, for comparing bytes after a load or
  // save.
  fs::path file() const { return config / kFeatureModulesFileName; }
  // Creates config first because the marker can be written before any load has created the folder.
  // An empty regular file is enough to count as the marker.
  void put_marker() const {
    fs::create_directories(config);
    write_file(config / kAttendanceMarkerFileName, "");
  }

  ScratchDir dir;
  // This folder does not exist yet, so the first load must create it, with mode 0700.
  fs::path config = dir / "Roaming" / "app.quelto.standalone";
  CapturedLog log;
  FeatureModuleState state;
};

// Passing true selects the standalone defaults. The recorded file path is the canonical form of
// config, and the one log line lists every switch as false.
TEST_F(FeatureModulesTest, MissingFileGivesTheStandaloneSet) {
  ASSERT_TRUE(state.load(config, true));
  EXPECT_EQ(read_file(file()), kStandaloneFile);
  EXPECT_EQ(testing::mode_of(config), 0700u);
  EXPECT_EQ(state.current(), standalone_default_modules());
  EXPECT_EQ(state.file_path(), fs::canonical(config) / kFeatureModulesFileName);
  EXPECT_THAT(log.messages(), ElementsAre("feature_modules phase=saved ai=false wechat=false group=false "
                                          "automation=false pc=false cloud=false home=false cloud_automation=false"));
}

// Passing false selects the full defaults. The log line reports the stored values (group=true),
// while current() hides group_watch and cloud_automation.
TEST_F(FeatureModulesTest, MissingFileGivesTheFullSetWithoutTheUnavailableSwitches) {
  ASSERT_TRUE(state.load(config, false));
  EXPECT_EQ(read_file(file()), kFullFile);  // stored as true, reported as false
  model::Modules expected = full_default_modules();
  expected.group_watch = false;
  expected.cloud_automation = false;
  EXPECT_EQ(state.current(), expected);
  EXPECT_THAT(log.messages(), ElementsAre("feature_modules phase=saved ai=true wechat=true group=true "
                                          "automation=true pc=true cloud=true home=true cloud_automation=true"));
}

// Traced cases: group_watch without wechat is stored false. Home without cloud drops both home and
// cloud_automation but keeps the explicit input_controls false. Automation without mcp is dropped.
// Attendance is dropped without the marker even though cloud and mcp are on. Leading byte-order
// marks and surrounding whitespace are accepted, and missing keys take the standalone defaults.
TEST_F(FeatureModulesTest, LoadsAndRewritesValidFiles) {
  const struct {
    const char* name;
    std::string text;
    const char* rewritten;
  } cases[] = {
      {"empty object", "{}", kStandaloneFile},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", kStandaloneFile},
      {"group_watch without wechat", R"({"radezer":true,"group_watch":true})",
       R"({"radezer":true,"wechat":false,"group_watch":false,"automation":false,"mcp":false,"cloud":false,)"
       R"("home":false,"cloud_automation":false,"attendance":false,"vox3":false,"window_recognition":false,)"
       R"("input_controls":true})"},
      {"home without cloud", R"({"home":true,"cloud_automation":true,"input_controls":false})",
       R"({"radezer":false,"wechat":false,"group_watch":false,"automation":false,"mcp":false,"cloud":false,)"
       R"("home":false,"cloud_automation":false,"attendance":false,"vox3":false,"window_recognition":false,)"
       R"("input_controls":false})"},
      {"automation without mcp, spaced out", " {\"radezer\": true, \"automation\": true}\r\n",
       R"({"radezer":true,"wechat":false,"group_watch":false,"automation":false,"mcp":false,"cloud":false,)"
       R"("home":false,"cloud_automation":false,"attendance":false,"vox3":false,"window_recognition":false,)"
       R"("input_controls":true})"},
      {"attendance without the marker", R"({"radezer":true,"cloud":true,"mcp":true,"attendance":true})",
       R"({"radezer":true,"wechat":false,"group_watch":false,"automation":false,"mcp":true,"cloud":true,)"
       R"("home":false,"cloud_automation":false,"attendance":false,"vox3":false,"window_recognition":false,)"
       R"("input_controls":true})"},
  };
  // Each case gets a new folder and a new state, so an earlier case cannot fix the path that later
  // writes go to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir case_dir;
    FeatureModuleState fresh(nullptr, log.get());
    write_file(case_dir / kFeatureModulesFileName, c.text);
    ASSERT_TRUE(fresh.load(case_dir.path(), true));
    EXPECT_EQ(read_file(case_dir / kFeatureModulesFileName), c.rewritten);
  }
}

// Every malformed text is reported as invalid, except trailing bytes that are not UTF-8, which are
// unreadable. In every case the path stays empty, the reported set is all off, the bytes are
// unchanged and nothing is logged.
TEST_F(FeatureModulesTest, BadFilesStopTheLoadAndKeepTheirBytes) {
  const struct {
    const char* name;
    std::string text;
    Kind kind;
    const char* message;
  } cases[] = {
      {"unknown key", R"({"radezer":true,"voice":true})", Kind::invalid, "功能配置无效，原文件已保留"},
      {"repeated key", R"({"mcp":true,"mcp":false})", Kind::invalid, "功能配置无效，原文件已保留"},
      {"string value", R"({"mcp":"true"})", Kind::invalid, "功能配置无效，原文件已保留"},
      {"null value", R"({"mcp":null})", Kind::invalid, "功能配置无效，原文件已保留"},
      {"truncated", R"({"mcp":tr)", Kind::invalid, "功能配置无效，原文件已保留"},
      {"empty", "", Kind::invalid, "功能配置无效，原文件已保留"},
      {"UTF-8 mark after text", "{}\xEF\xBB\xBF", Kind::invalid, "功能配置无效，原文件已保留"},
      {"invalid UTF-8", "{\"mcp\":true}\xFF", Kind::unreadable, "无法读取功能配置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir case_dir;
    FeatureModuleState fresh(nullptr, log.get());
    write_file(case_dir / kFeatureModulesFileName, c.text);
    auto loaded = fresh.load(case_dir.path(), false);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, c.kind);
    EXPECT_EQ(loaded.error().message, c.message);
    EXPECT_EQ(read_file(case_dir / kFeatureModulesFileName), c.text);
    EXPECT_EQ(fresh.file_path(), fs::path());
    EXPECT_EQ(fresh.current(), all_off());
  }
  EXPECT_THAT(log.messages(), IsEmpty());
}

// arrange builds the folder layout and returns the folder to load from. A folder sitting where the
// file belongs fails before the path is recorded. A plain file sitting where a parent folder
// belongs fails at folder creation. A refused write fails after the path is already recorded, so
// the path is set before the first write.
TEST_F(FeatureModulesTest, EachLoadFailureNamesItsKind) {
  const struct {
    const char* name;
    std::function<fs::path(const fs::path&)> arrange;  // the folder to load from
    Kind kind;
    const char* message;
    bool path_known;  // the load got as far as the file's path
    bool block_write = false;
  } cases[] = {
      {"folder in place of the file",
       [](const fs::path& root) {
         fs::create_directories(root / "config" / kFeatureModulesFileName);
         return root / "config";
       },
       Kind::unreadable, "无法读取功能配置", false},
      {"file in place of a parent folder",
       [](const fs::path& root) {
         write_file(root / "plain", "");
         return root / "plain" / "config";
       },
       Kind::folder_uncreatable, "无法创建功能配置目录", false},
      {"the write refused",
       [](const fs::path& root) {
         fs::create_directories(root / "config");
         return root / "config";
       },
       Kind::not_saved, "功能配置保存失败", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir case_dir;
    FeatureModuleState fresh(nullptr, log.get());
    const fs::path folder = c.arrange(case_dir.path());
    // The write-failure hook exists only for the case that asks for it, and it is released when
    // the iteration ends. It makes the atomic write to that path fail with EISDIR.
    std::optional<base::ScopedAtomicWriteFailureForTests> blocked;
    if (c.block_write) blocked.emplace(folder / kFeatureModulesFileName, EISDIR);
    auto loaded = fresh.load(folder, true);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, c.kind);
    EXPECT_EQ(loaded.error().message, c.message);
    EXPECT_EQ(!fresh.file_path().empty(), c.path_known);
  }
}

// Before any load, save is refused. A request with attendance on gets the attendance message
// instead of the not-ready one, so the marker check runs before the loaded check.
TEST_F(FeatureModulesTest, SaveBeforeLoadIsRefused) {
  EXPECT_FALSE(state.local_attendance_available());
  auto saved = state.save(full_default_modules());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "功能配置尚未就绪");
  model::Modules attendance;
  attendance.attendance = true;
  EXPECT_EQ(state.save(attendance).error(), "课堂与课时仅供本机定制使用");
  EXPECT_EQ(state.current(), all_off());
}

// Trace: home is dropped because cloud is off, and automation because mcp is off. group_watch and
// vox3 are unavailable, so their stored false values are kept. input_controls is false because
// requested starts from all_off. Only radezer survives, and the log line matches that.
TEST_F(FeatureModulesTest, SaveAppliesTheRulesAndReportsTheEffectiveSwitches) {
  ASSERT_TRUE(state.load(config, true));
  model::Modules requested = all_off();
  requested.radezer = true;
  requested.home = true;         // needs cloud
  requested.automation = true;   // needs mcp
  requested.group_watch = true;  // unavailable: the stored false is kept
  requested.vox3 = true;
  auto saved = state.save(requested);
  ASSERT_TRUE(saved) << saved.error();
  model::Modules expected = all_off();
  expected.radezer = true;
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(state.current(), expected);
  EXPECT_EQ(read_file(file()),
            R"({"radezer":true,"wechat":false,"group_watch":false,"automation":false,"mcp":false,"cloud":false,)"
            R"("home":false,"cloud_automation":false,"attendance":false,"vox3":false,"window_recognition":false,)"
            R"("input_controls":false})");
  EXPECT_EQ(log.messages().back(),
            "feature_modules phase=saved ai=true wechat=false group=false automation=false pc=false cloud=false "
            "home=false cloud_automation=false");
}

// Unavailable switches loaded as true are hidden from current() and from save's result. They are
// still written back from the stored set even though the request carried them as false.
TEST_F(FeatureModulesTest, StoredUnavailableSwitchesSurviveSaves) {
  fs::create_directories(config);
  write_file(file(), R"({"vox3":true,"window_recognition":true,"radezer":true,"wechat":true,"group_watch":true})");
  ASSERT_TRUE(state.load(config, true));
  model::Modules reported = state.current();
  EXPECT_FALSE(reported.vox3);
  EXPECT_FALSE(reported.window_recognition);
  EXPECT_FALSE(reported.group_watch);
  EXPECT_TRUE(reported.radezer);

  model::Modules requested = reported;
  requested.cloud = true;
  auto saved = state.save(requested);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->vox3);
  EXPECT_TRUE(saved->cloud);
  EXPECT_TRUE(state.with_stored([](const model::Modules& m) { return m.vox3 && m.window_recognition && m.group_watch; }));
  EXPECT_EQ(read_file(file()),
            R"({"radezer":true,"wechat":true,"group_watch":true,"automation":false,"mcp":false,"cloud":true,)"
            R"("home":false,"cloud_automation":false,"attendance":false,"vox3":true,"window_recognition":true,)"
            R"("input_controls":true})");
  EXPECT_EQ(log.messages().back(),
            "feature_modules phase=saved ai=true wechat=true group=true automation=false pc=false cloud=true "
            "home=false cloud_automation=false");

  // The stored value goes back as it was, even when its rule would now turn it off.
  requested.wechat = false;
  ASSERT_TRUE(state.save(requested));
  EXPECT_TRUE(state.with_stored([](const model::Modules& m) { return m.group_watch && !m.wechat; }));
}

// The marker must be a regular file. Even with the marker present, the saved result reports
// attendance as false, while the other requested switches stay on.
TEST_F(FeatureModulesTest, AttendanceNeedsTheMarkerFile) {
  ASSERT_TRUE(state.load(config, true));
  model::Modules requested = all_off();
  requested.radezer = requested.cloud = requested.mcp = requested.attendance = true;
  EXPECT_FALSE(state.local_attendance_available());
  auto refused = state.save(requested);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "课堂与课时仅供本机定制使用");
  EXPECT_EQ(read_file(file()), kStandaloneFile);

  fs::create_directory(config / kAttendanceMarkerFileName);  // a folder does not count
  EXPECT_FALSE(state.local_attendance_available());
  EXPECT_EQ(state.save(requested).error(), "课堂与课时仅供本机定制使用");
  fs::remove(config / kAttendanceMarkerFileName);

  put_marker();
  EXPECT_TRUE(state.local_attendance_available());
  auto saved = state.save(requested);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(saved->attendance);  // never offered by this build
  EXPECT_TRUE(saved->radezer && saved->cloud && saved->mcp);
}

// With the marker present, a stored attendance of true survives the load and the rewrite, but
// current() still reports it as false.
TEST_F(FeatureModulesTest, StoredAttendanceIsKeptOnlyWithTheMarker) {
  put_marker();
  write_file(file(), R"({"radezer":true,"cloud":true,"mcp":true,"attendance":true})");
  ASSERT_TRUE(state.load(config, true));
  EXPECT_TRUE(state.with_stored([](const model::Modules& m) { return m.attendance; }));
  EXPECT_FALSE(state.current().attendance);
  EXPECT_NE(read_file(file()).find("\"attendance\":true"), std::string::npos);
}

// A failed atomic write leaves both the reported set and the file's bytes as they were before the
// save.
TEST_F(FeatureModulesTest, FailedWriteKeepsTheStoredSwitches) {
  ASSERT_TRUE(state.load(config, false));
  const model::Modules before = state.current();
  const base::ScopedAtomicWriteFailureForTests blocked(config / kFeatureModulesFileName, EISDIR);
  auto saved = state.save(standalone_default_modules());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "功能配置保存失败");
  EXPECT_EQ(state.current(), before);
  EXPECT_EQ(read_file(file()), kFullFile);
}

// An exception thrown by the reader inside with_stored leaves the lock marked as abandoned. From
// then on, saves are refused with the restart message, but current() keeps returning the last set
// and the file is not touched.
TEST_F(FeatureModulesTest, AbandonedLockRefusesLaterSaves) {
  ASSERT_TRUE(state.load(config, true));
  EXPECT_THROW(state.with_stored([](const model::Modules&) -> bool { throw std::runtime_error("reader failed"); }),
               std::runtime_error);
  auto saved = state.save(full_default_modules());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "功能配置正在恢复，请重启岚咏");
  EXPECT_EQ(state.current(), standalone_default_modules());  // reads still work
  EXPECT_EQ(read_file(file()), kStandaloneFile);
}

// Loading through a directory symlink records the canonical target path. A second load reads from
// another folder, which has no file and so yields the full defaults, but writes to the first
// recorded path.
TEST_F(FeatureModulesTest, PathIsSetOnceAndResolved) {
  fs::create_directories(config);
  fs::create_directory_symlink(config, dir / "link");
  ASSERT_TRUE(state.load(dir / "link", true));
  const fs::path first = state.file_path();
  EXPECT_EQ(first, fs::canonical(config) / kFeatureModulesFileName);

  ASSERT_TRUE(state.load(dir / "other", false));  // read from there, but saved to the first path
  EXPECT_EQ(state.file_path(), first);
  EXPECT_EQ(read_file(first), kFullFile);
  EXPECT_FALSE(fs::exists(dir / "other" / kFeatureModulesFileName));
}

// Each dependency rule reads the input values, not the outputs of other rules. With everything on,
// nothing changes, so unavailable switches are not hidden here. Turning radezer off clears
// group_watch, automation and attendance. Turning cloud off clears home, cloud_automation and
// attendance.
TEST(FeatureModuleRules, EveryRuleReadsTheOriginalValues) {
  model::Modules all_on = full_default_modules();
  all_on.attendance = all_on.vox3 = all_on.window_recognition = true;
  EXPECT_EQ(apply_module_dependencies(all_on), all_on);

  model::Modules no_radezer = all_on;
  no_radezer.radezer = false;
  model::Modules r = apply_module_dependencies(no_radezer);
  EXPECT_FALSE(r.group_watch || r.automation || r.attendance);
  EXPECT_TRUE(r.wechat && r.mcp && r.home && r.cloud_automation);  // radezer turns nothing else off

  model::Modules no_cloud = all_on;
  no_cloud.cloud = false;
  r = apply_module_dependencies(no_cloud);
  EXPECT_FALSE(r.home || r.cloud_automation || r.attendance);
  EXPECT_TRUE(r.group_watch && r.automation && r.vox3 && r.window_recognition && r.input_controls);
}

// modules_to_value yields members sorted by key, which differs from the key order of the saved
// file bytes checked above.
TEST(FeatureModuleValue, MembersComeOutSorted) {
  auto text = base::json::to_compact(modules_to_value(standalone_default_modules()));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"attendance":false,"automation":false,"cloud":false,"cloud_automation":false,)"
            R"("group_watch":false,"home":false,"input_controls":true,"mcp":false,"radezer":false,)"
            R"("vox3":false,"wechat":false,"window_recognition":false})");
}

}  // namespace
}  // namespace quelto::app::settings
