/*
 * Tests the theme preference code: how operation ids are cleaned up for logging, conversion to and
 * from JSON, the display-changed event, decoding of ThemeResultReport, and the get and set command
 * bodies with their log lines and failure texts. The command tests run against a real store in a
 * scratch folder with an injected log sink and a manual clock. Their blocking runner advances the
 * clock 2.5 s before running each job inline, so every persisted line reads elapsed_ms=2500. Other
 * runners replace it to show how a failed or skipped job is reported.
 */
#include "app/settings/theme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/settings/tests/settings_test_support.h"
#include "base/atomic_write.h"
#include "base/json/reader.h"

namespace quelto::app::settings {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScratchDir;

TEST(ThemeOperationIdTest, OnlyShortPlainIdsAreLogged) {
  // At 48 bytes an id is logged unchanged; one more byte makes it invalid.
  const std::string max(48, 'a');
  // The empty id and ids containing a space, a dot, non-ASCII bytes or a newline are all replaced
  // by invalid.
  const struct {
    std::string id;
    std::string logged;
  } cases[] = {
      {"theme-1767225600000-1", "theme-1767225600000-1"},
      {"A_z-09", "A_z-09"},
      {max, max},
      {max + "a", "invalid"},
      {"", "invalid"},
      {"theme 1", "invalid"},
      {"theme.1", "invalid"},
      {"th\xC3\xA9me", "invalid"},
      {"a\nb", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(operation_id_for_log(c.id), c.logged);
  }
}

TEST(ThemeConversionTest, PreferenceAsAJsonString) {
  EXPECT_EQ(theme_preference_to_value(model::ThemePreference::dark), json::Value("dark"));
  EXPECT_EQ(theme_preference_from_value(json::Value("light")).value(), model::ThemePreference::light);
  // Names are matched case-sensitively.
  EXPECT_EQ(theme_preference_from_value(json::Value("Dark")).error(),
            "unknown variant `Dark`, expected one of `system`, `light`, `dark`");
  // A value that is not a string is refused.
  for (const json::Value& v : {json::Value(1), json::Value(true), json::Value(), json::Value(json::Array{})}) {
    EXPECT_FALSE(theme_preference_from_value(v));
  }

  std::vector<std::pair<std::string, std::string>> events;
  emit_display_changed([&](std::string_view name, std::string_view payload) { events.emplace_back(name, payload); },
                       model::ThemePreference::system);
  // The payload is the preference name as a quoted JSON string, sent under kDisplayChangedEvent.
  EXPECT_THAT(events, ElementsAre(std::pair<std::string, std::string>("mivora-display-changed", "\"system\"")));
}

TEST(ThemeResultReportTest, DecodesTheFrontEndsReport) {
  // value() assumes the text itself parses, which holds for every case here.
  auto decode = [](std::string_view text) {
    auto value = json::parse(text);
    return json::decode_value<ThemeResultReport>(value.value());
  };
  // elapsedMs at the largest std::uint64_t value decodes without loss, and the unknown key extra
  // is ignored.
  auto report = decode(
      R"({"operationId":"theme-1-2","action":"change","preference":"dark","resolvedTheme":"dark",)"
      R"("terminalResult":"failed","reason":"apply_or_save_failed","elapsedMs":18446744073709551615,"extra":[1]})");
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (ThemeResultReport{"theme-1-2", ThemeReportAction::change, model::ThemePreference::dark,
                                        EffectiveTheme::dark, ThemeTerminalResult::failed,
                                        ThemeResultReason::apply_or_save_failed, 18446744073709551615u}));

  const std::string all_but_elapsed =
      R"("operationId":"x","action":"initialize","preference":"system","resolvedTheme":"light",)"
      R"("terminalResult":"passed","reason":"applied")";
  // Every field is required, so leaving out elapsedMs alone fails.
  EXPECT_EQ(decode("{" + all_but_elapsed + "}").error(), "missing field `elapsedMs`");
  // With several fields missing, the error names operationId.
  EXPECT_EQ(decode(R"({"elapsedMs":1,"reason":"applied"})").error(), "missing field `operationId`");
  // A negative number is an invalid value, while a fraction or a string is an invalid type.
  EXPECT_THAT(decode("{" + all_but_elapsed + R"(,"elapsedMs":-1})").error(), HasSubstr("invalid value"));
  EXPECT_THAT(decode("{" + all_but_elapsed + R"(,"elapsedMs":1.5})").error(), HasSubstr("invalid type"));
  EXPECT_THAT(decode("{" + all_but_elapsed + R"(,"elapsedMs":"1"})").error(), HasSubstr("invalid type"));
  EXPECT_THAT(decode(R"({"operationId":7,"action":"initialize","preference":"system","resolvedTheme":"light",)"
                     R"("terminalResult":"passed","reason":"applied","elapsedMs":1})")
                  .error(),
              HasSubstr("invalid type"));
  // The second reason replaces applied with done, which is refused as an unknown variant.
  EXPECT_THAT(decode("{" + all_but_elapsed + R"(,"elapsedMs":1,"reason":"done"})").error(),
              HasSubstr("unknown variant `done`"));
  // A key written twice counts once, with its last value.
  EXPECT_EQ(decode("{" + all_but_elapsed + R"(,"elapsedMs":1,"elapsedMs":2})")->elapsed_ms, 2u);
}

class ThemeCommandTest : public ::testing::Test {
 protected:
  ThemeCommandTest() {
    fs::create_directories(config);
    store = open_settings_store(config / "settings.json");
    // Lines are collected in order for the ElementsAre checks.
    env.log = [this](std::string line) { log.push_back(std::move(line)); };
    env.clock = &clock;
    // The job takes 2.5 s of the test's clock.
    env.blocking = [this](const std::function<void()>& job) -> base::Expected<void, std::string> {
      // Advancing before the job runs makes the elapsed time exactly 2500 ms for both commands.
      clock.advance(std::chrono::milliseconds(2500));
      job();
      return {};
    };
  }

  ScratchDir dir;
  fs::path config = dir / "Roaming" / "app.quelto.standalone";
  SettingsStore store;
  base::ManualClock clock;
  std::vector<std::string> log;
  ThemeCommandEnv env;
};

TEST_F(ThemeCommandTest, SavesAndLoadsWithTheirLogLines) {
  // Before any save, the stored preference is system.
  EXPECT_EQ(get_theme_preference(store, "theme-1-1", env).value(), model::ThemePreference::system);
  EXPECT_EQ(set_theme_preference(store, model::ThemePreference::dark, "theme-1-2", env).value(), model::ThemePreference::dark);
  // An id with a space is logged as invalid, but the command still runs.
  EXPECT_EQ(get_theme_preference(store, "bad id", env).value(), model::ThemePreference::dark);
  // Each command logs a requested line and then a persisted line. Only the save's requested line
  // names the preference.
  EXPECT_THAT(
      log,
      ElementsAre("theme_preference operation_id=theme-1-1 action=load phase=requested",
                  "theme_preference operation_id=theme-1-1 action=load phase=persisted result=passed preference=system "
                  "elapsed_ms=2500",
                  "theme_preference operation_id=theme-1-2 action=save phase=requested preference=dark",
                  "theme_preference operation_id=theme-1-2 action=save phase=persisted result=passed preference=dark "
                  "elapsed_ms=2500",
                  "theme_preference operation_id=invalid action=load phase=requested",
                  "theme_preference operation_id=invalid action=load phase=persisted result=passed preference=dark "
                  "elapsed_ms=2500"));
}

TEST_F(ThemeCommandTest, SettingsFailuresAreTheStoresTexts) {
  // The settings.json write fails with EISDIR; the store's label and the system text come back
  // unchanged.
  const base::ScopedAtomicWriteFailureForTests blocked(config / "settings.json", EISDIR);
  EXPECT_EQ(set_theme_preference(store, model::ThemePreference::light, "t", env).error(),
            "保存外观设置失败：Is a directory (os error 5)");
  // A folder at settings.json makes the load fail.
  fs::create_directory(config / "settings.json");
  EXPECT_EQ(get_theme_preference(store, "t", env).error(), "读取应用设置失败：Is a directory (os error 5)");
  // Failure lines carry fixed domain, code, reason and retryable fields, and the save's line still
  // names the preference it was asked for.
  EXPECT_THAT(log, ElementsAre("theme_preference operation_id=t action=save phase=requested preference=light",
                               "theme_preference operation_id=t action=save phase=persisted result=failed "
                               "preference=light error_domain=settings error_code=save_failed "
                               "reason=settings_save_failed retryable=true elapsed_ms=2500",
                               "theme_preference operation_id=t action=load phase=requested",
                               "theme_preference operation_id=t action=load phase=persisted result=failed "
                               "error_domain=settings error_code=load_failed reason=settings_load_failed "
                               "retryable=true elapsed_ms=2500"));
}

TEST_F(ThemeCommandTest, AFailedJobIsTheTasksFailure) {
  // This runner fails without ever running the job.
  env.blocking = [](const std::function<void()>&) -> base::Expected<void, std::string> {
    return base::fail(std::string("task 7 was cancelled"));
  };
  EXPECT_EQ(get_theme_preference(store, "t", env).error(), "读取外观设置任务失败：task 7 was cancelled");
  EXPECT_EQ(set_theme_preference(store, model::ThemePreference::dark, "t", env).error(),
            "保存外观设置任务失败：task 7 was cancelled");
  // The job never ran, so no settings file was written.
  EXPECT_FALSE(fs::exists(config / "settings.json"));
  // log[1] and log[3] are the persisted lines of the load and the save.
  EXPECT_THAT(log[1], HasSubstr("result=failed"));
  EXPECT_THAT(log[3], HasSubstr("result=failed preference=dark"));

  // A runner that answers without running the job.
  env.blocking = [](const std::function<void()>&) -> base::Expected<void, std::string> { return {}; };
  // The job never set its answer, so the command reports that instead of a value.
  EXPECT_EQ(get_theme_preference(store, "t", env).error(), "读取外观设置任务失败：the job did not run");
}

TEST(ThemeBlockingJobTest, TheInlineRunnerReportsAnAbnormalEnd) {
  bool ran = false;
  EXPECT_TRUE(run_blocking_job_inline([&] { ran = true; }));
  EXPECT_TRUE(ran);
  // The text of a thrown std::exception follows the fixed message.
  EXPECT_EQ(run_blocking_job_inline([] { throw std::runtime_error("boom"); }).error(),
            "the job ended abnormally: boom");
}

}  // namespace
}  // namespace quelto::app::settings
