/*
 * Tests the diagnostics commands through a CommandDispatcher whose deps are fixture lambdas: a
 * fixed app version, a mutex-guarded log that both the NotStartedPlatform and the commands write
 * into, a log folder the test can move or clear, and a folder opener that records each path and
 * fails when opener_error is set. The tests cover the runtime snapshot's one-time checkpoint
 * lines, the idle diagnostic report's JSON, creating and opening the log folder, and how theme and
 * frontend reports filter fields before logging them.
 */
#include "app/commands/diagnostics_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/commands/tests/dispatch_support.h"
#include "app/platform/not_started_platform.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::commands {
namespace {

namespace fs = std::filesystem;
using testing::error_reply;
using testing::json_call;
using testing::json_string;
using testing::ReplyRecord;
using testing::ReplySlot;

class DiagnosticsCommandsTest : public ::testing::Test {
 protected:
  DiagnosticsCommandsTest() {
    CommandRegistry registry;
    register_diagnostics_commands(
        registry, DiagnosticsCommandDeps{
                      .platform = [this] { return platform; },
                      .app_version = [] { return std::string("0.4.130"); },
                      .log = [this](std::string l) { add_line(std::move(l)); },
                      .log_directory = [this] { return log_folder; },
                      .open_folder = [this](const fs::path& p) -> MessageResult<void> {
                        // Each path is recorded before any failure, so a test sees the attempt
                        // whether or not the open succeeds.
                        opened.push_back(p);
                        if (opener_error) return base::fail(*opener_error);
                        // With no error set, the call goes to open_folder_stand_in, which fails
                        // for a folder that does not exist.
                        return open_folder_stand_in(p);
                      },
                  });
    dispatcher = std::make_unique<CommandDispatcher>(std::move(registry));
  }

  // Waits for the call's one reply; a call with no reply before the timeout gives a default
  // ReplyRecord that is not ok.
  ReplyRecord call(std::string command, std::string_view args = "{}") {
    ReplySlot slot;
    dispatcher->dispatch(json_call(slot, std::move(command), args));
    return slot.wait().value_or(ReplyRecord{});
  }
  // Lines may arrive from command bodies while the test reads them, so every access to log takes
  // m.
  void add_line(std::string l) {
    std::lock_guard lock(m);
    log.push_back(std::move(l));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m);
    return log;
  }
  void clear() {
    std::lock_guard lock(m);
    log.clear();
  }

  std::shared_ptr<NotStartedPlatform> platform =
      std::make_shared<NotStartedPlatform>([this](std::string l) { add_line(std::move(l)); });
  quelto::testing::ScratchDir dir;
  // Not created by the fixture, so the first open_log_directory must make the folder itself.
  std::optional<fs::path> log_folder = dir / "Quelto" / "Logs";
  std::optional<std::string> opener_error;
  std::vector<fs::path> opened;
  std::mutex m;
  std::vector<std::string> log;
  std::unique_ptr<CommandDispatcher> dispatcher;
};

TEST_F(DiagnosticsCommandsTest, RuntimeSnapshotWritesItsCheckpointsOnTheFirstCallOnly) {
  const ReplyRecord first = call("get_runtime_snapshot");
  ASSERT_TRUE(first.ok) << first.json;
  // rfind at position 0 checks for a prefix: the reply must begin with these fields.
  EXPECT_EQ(first.json.rfind(R"({"appVersion":"0.4.130","platform":{"platform":"windows",)", 0), 0u) << first.json;
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "runtime_snapshot phase=requested checkpoint=connection",
                         "runtime_snapshot phase=progress checkpoint=audio",
                         "runtime_snapshot phase=progress checkpoint=raw_input",
                         "runtime_snapshot phase=progress checkpoint=send_input",
                         "runtime_snapshot phase=progress checkpoint=button_mapping",
                         "runtime_snapshot phase=completed terminal_result=passed",
                     }));
  clear();
  // The second call returns an identical reply but logs nothing, so the checkpoints are written on
  // the first call only.
  EXPECT_EQ(call("get_runtime_snapshot"), first);
  EXPECT_TRUE(lines().empty());
}

TEST_F(DiagnosticsCommandsTest, DiagnosticReportOfTheIdlePlatform) {
  const ReplyRecord report = call("get_diagnostic_report");
  ASSERT_TRUE(report.ok) << report.json;
  EXPECT_EQ(report.json.rfind(R"({"schemaVersion":1,"appVersion":"0.4.130","platform":"windows",)", 0), 0u);
  // An idle connection reports its sample rate and frame size as null rather than omitting them.
  EXPECT_NE(report.json.find(R"("connection":{"phase":"idle","capabilitiesConfirmed":false,"sampleRate":null,)"
                             R"("frameSize":null,)"),
            std::string::npos)
      << report.json;
  EXPECT_NE(report.json.find(R"("sendInput":{"available":false,"submittedBatches":0,"submittedEvents":0,)"
                             R"("errorPresent":false})"),
            std::string::npos)
      << report.json;
}

TEST_F(DiagnosticsCommandsTest, OpenLogDirectory) {
  const std::string opened_line =
      "about feature=open_log_directory action=open phase=completed terminal_result=passed "
      "reason=explorer_launch_requested";
  // The folder is made again when it has gone, then opened.
  EXPECT_EQ(call("open_log_directory"), (ReplyRecord{true, json_string(log_folder->string())}));
  EXPECT_TRUE(fs::is_directory(*log_folder));
  struct stat st {};
  ASSERT_EQ(::stat(log_folder->c_str(), &st), 0);
  // The folder is created with owner-only permissions, 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(opened, std::vector<fs::path>{*log_folder});
  EXPECT_EQ(lines(), std::vector<std::string>{opened_line});

  clear();
  opener_error = "目录不存在";
  // The opener's message is appended to the command's own prefix, and the failure is logged with
  // its domain and code.
  EXPECT_EQ(call("open_log_directory"), error_reply("无法打开日志目录：目录不存在"));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "about feature=open_log_directory action=open phase=completed terminal_result=failed "
                         "error_domain=shell error_code=open_failed retryable=true reason=explorer_launch_failed"});

  // A file where the folder belongs cannot be made a folder; nothing is logged.
  clear();
  opener_error.reset();
  log_folder = dir / "blocked" / "Logs";
  // A file sits where the parent folder should be, so creating the folder fails.
  quelto::testing::write_file(dir / "blocked", "not a folder");
  const ReplyRecord blocked = call("open_log_directory");
  EXPECT_FALSE(blocked.ok);
  // Error replies are JSON strings, so the prefix check includes the leading quote.
  EXPECT_EQ(blocked.json.rfind(R"("创建日志目录失败：)", 0), 0u) << blocked.json;
  EXPECT_TRUE(lines().empty());

  // No folder known at all.
  log_folder.reset();
  // With no folder known, the call fails with its own text and logs nothing.
  EXPECT_EQ(call("open_log_directory"), error_reply("诊断日志目录尚未就绪"));
  EXPECT_TRUE(lines().empty());
}

TEST(OpenFolderStandInTest, MissingFolderFails) {
  quelto::testing::ScratchDir dir;
  // An existing folder succeeds, while a missing one fails with the opener's text.
  EXPECT_TRUE(open_folder_stand_in(dir.path()).has_value());
  const auto missing = open_folder_stand_in(dir / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "目录不存在");
}

TEST_F(DiagnosticsCommandsTest, ThemeResultReportFiltersTheOperationId) {
  const std::string letters48(48, 'a');
  auto report = [](const std::string& id, const char* tail = "") {
    return R"({"report":{"operationId":)" + json_string(id) +
           R"(,"action":"change","preference":"dark","resolvedTheme":"dark","terminalResult":"passed",)"
           R"("reason":"applied","elapsedMs":18446744073709551615)" +
           tail + "}}";
  };
  struct Case {
    std::string id;
    std::string logged;
  };
  // 48 characters pass and 49 do not; an empty id, a dot, a space, non-ASCII text and '=' all
  // become "invalid". A dot is rejected here even though frontend fields accept one.
  const Case cases[] = {
      {"theme-1700000000000-3", "theme-1700000000000-3"},
      {letters48, letters48},
      {letters48 + "a", "invalid"},
      {"", "invalid"},
      {"theme.1", "invalid"},
      {"theme 1", "invalid"},
      {"主题-1", "invalid"},
      {"a=b", "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    clear();
    // A filtered id still succeeds with a null reply; only the logged text changes.
    EXPECT_EQ(call("report_theme_result", report(c.id)), (ReplyRecord{true, "null"}));
    // The operation id is logged unquoted because it passed the filter, while the decoded fields
    // are quoted.
    EXPECT_EQ(lines(), std::vector<std::string>{"theme_preference operation_id=" + c.logged +
                                                " action=\"change\" phase=completed preference=\"dark\" resolved=\"dark\" "
                                                "terminal_result=\"passed\" reason=\"applied\" "
                                                "elapsed_ms=18446744073709551615"});
  }

  // The enumerations are decoded strictly: an unknown value refuses the call, unlogged.
  clear();
  // "Dark" differs from "dark" only by case, so the enumeration match is case-sensitive.
  const std::string bad = R"({"report":{"operationId":"x","action":"change","preference":"Dark",)"
                          R"("resolvedTheme":"dark","terminalResult":"passed","reason":"applied","elapsedMs":1}})";
  EXPECT_EQ(call("report_theme_result", bad),
            error_reply("invalid args `report` for command `report_theme_result`: unknown variant `Dark`, expected "
                        "one of `system`, `light`, `dark`"));
  EXPECT_TRUE(lines().empty());
}

TEST_F(DiagnosticsCommandsTest, FrontendEventFiltersEachField) {
  const std::string reason65(65, 'r');
  clear();
  // The 65-character reason becomes "invalid", the unknown "extra" field is ignored, and dots and
  // hyphens pass through.
  EXPECT_EQ(call("report_frontend_event",
                 R"({"report":{"event":"capture_key","phase":"completed.v1","result":"passed-1",)"
                 R"("reason":")" + reason65 + R"(","elapsedMs":5,"extra":true}})"),
            (ReplyRecord{true, "null"}));
  EXPECT_EQ(lines(), std::vector<std::string>{"frontend event=capture_key phase=completed.v1 result=passed-1 "
                                              "reason=invalid elapsed_ms=5"});

  clear();
  // A newline, an '=' and an empty string each become "invalid", field by field, while the call
  // still succeeds.
  EXPECT_EQ(call("report_frontend_event",
                 R"({"report":{"event":"a\nb","phase":"x=y","result":"","reason":"ok","elapsedMs":0}})"),
            (ReplyRecord{true, "null"}));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "frontend event=invalid phase=invalid result=invalid reason=ok elapsed_ms=0"});

  // What the reader refuses is never logged.
  clear();
  // A missing field, a null, or an array in place of an object fails decoding before any logging.
  const std::string prefix = "invalid args `report` for command `report_frontend_event`: ";
  EXPECT_EQ(call("report_frontend_event", R"({"report":{"event":"e","phase":"p","result":"r","elapsedMs":1}})"),
            error_reply(prefix + "missing field `reason`"));
  EXPECT_EQ(call("report_frontend_event",
                 R"({"report":{"event":"e","phase":null,"result":"r","reason":"x","elapsedMs":1}})"),
            error_reply(prefix + "invalid type: null, expected a string"));
  EXPECT_EQ(call("report_frontend_event", R"({"report":["e","p","r","x",1]})"),
            error_reply(prefix + "invalid type: sequence, expected struct FrontendDiagnosticEvent"));
  EXPECT_TRUE(lines().empty());
}

TEST(FrontendFieldTest, Filter) {
  // The length limit is inclusive: 64 characters pass and 65 are rejected.
  EXPECT_EQ(frontend_field_for_log(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(frontend_field_for_log(std::string(65, 'x')), "invalid");
  EXPECT_EQ(frontend_field_for_log("Az09-._"), "Az09-._");
  // Only ASCII letters, digits, '-', '.' and '_' pass, and an empty string is rejected as well.
  for (const char* bad : {"", " ", "a b", "é", "a/b", "a\tb", "\"q\""}) EXPECT_EQ(frontend_field_for_log(bad), "invalid");
}

}  // namespace
}  // namespace quelto::app::commands
