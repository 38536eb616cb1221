// The application commands as a window's page calls them through the shell: names that are
// not commands, argument errors, raw bodies, a call whose page went away, the feature
// switches the front end may see, the diagnostics commands and their log lines, and
// requests that must neither crash nor stall the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

// The name is percent-encoded for the path, and by default the query asks the shell to wait for
// the command's answer.
std::string invoke_path(std::string_view command, bool wait = true) {
  return "/ipc/invoke/" + encode_uri_component(command) + (wait ? "?wait=1" : "");
}

// The error text of a 422 answer.
std::string error_text(const HttpReply& reply) {
  // When the body is not a JSON string, the raw body comes back inside the marker so a mismatch
  // shows what came instead.
  EXPECT_EQ(reply.status, 422) << reply.body;
  const Json j = reply.json();
  return j.is_string() ? j.get<std::string>() : "<not a string: " + reply.body + ">";
}

// Each test gets its own session and a process launched in it, waited on until ready, and quit at
// the end.
class CommandBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    ASSERT_TRUE(app.endpoint());
  }
  void TearDown() override { EXPECT_EQ(app.quit_from_tray(), 0); }

  // How many of this run's log lines are exactly `message`.
  std::size_t count_lines(std::string_view message) const {
    // Lines must equal `message` exactly; a line that only starts with it is not counted.
    const auto messages = app.messages();
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), std::string(message)));
  }

  // Members are built in declaration order, so the session must come before the process that is
  // built from it.
  Session session;
  Process app{session};
};

TEST_F(CommandBridge, OnlyExactNamesAreCommands) {
  // A served command answers...
  EXPECT_EQ(app.invoke("get_local_attendance_available").status, 200);
  // ... and anything that differs from a name in case, a blank or a letter is no command.
  for (const char* name : {"Get_local_attendance_available", "get_local_attendance_available ",
                           "get_local_attendance_availabl", "GET_FEATURE_MODULES", "no_such_command"}) {
    SCOPED_TRACE(name);
    // The refusal repeats the name as sent, trailing blank and letter case included.
    EXPECT_EQ(error_text(app.invoke(name)), "Command " + std::string(name) + " not found");
  }
}

TEST_F(CommandBridge, ArgumentErrors) {
  const std::string prefix = "invalid args `report` for command `report_frontend_event`: ";
  const Json event = {{"event", "probe"}, {"phase", "started"}, {"result", "passed"}, {"reason", "ok"},
                      {"elapsedMs", 1}};
  // An empty object names no `report`, a string or null has the wrong type, and each refusal
  // starts with the argument prefix.
  EXPECT_EQ(error_text(app.invoke("report_frontend_event", Json::object())),
            prefix + "command report_frontend_event missing required key report");
  EXPECT_EQ(error_text(app.invoke("report_frontend_event", {{"report", "text"}})),
            prefix + "invalid type: string \"text\", expected struct FrontendDiagnosticEvent");
  EXPECT_EQ(error_text(app.invoke("report_frontend_event", {{"report", nullptr}})),
            prefix + "invalid type: null, expected struct FrontendDiagnosticEvent");
  // Keys no argument names are ignored, in the call and in the record.
  Json extra = event;
  extra["unknownMember"] = true;
  const HttpReply ok = app.invoke("report_frontend_event", {{"report", extra}, {"other", 1}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // A command with no result answers 200 with the body "null".
  EXPECT_EQ(ok.body, "null");

  // An async command: the call is taken, its task answers the error.
  EXPECT_EQ(error_text(app.invoke("set_theme_preference", {{"operationId", "theme-1"}})),
            "invalid args `preference` for command `set_theme_preference`: command set_theme_preference missing "
            "required key preference");
}

TEST_F(CommandBridge, RawBodies) {
  // A command with a named argument cannot take raw bytes; one without any needs nothing.
  const HttpReply refused = app.post(invoke_path("report_frontend_event"), app.window_headers(), "\x01\x02\x03",
                                     "application/octet-stream");
  EXPECT_EQ(error_text(refused),
            "invalid args `report` for command `report_frontend_event`: command report_frontend_event expected a "
            "value for key report but the IPC call used a bytes payload");
  // The command takes no arguments, so the raw bytes are ignored and it answers as usual.
  const HttpReply served =
      app.post(invoke_path("get_feature_modules"), app.window_headers(), "anything", "application/octet-stream");
  EXPECT_EQ(served.status, 200) << served.body;
  // No modules file was written in this session, yet input_controls reads true.
  EXPECT_EQ(served.json()["input_controls"], true) << served.body;
}

TEST_F(CommandBridge, AsyncCommandCompletesAfterItsPageWentAway) {
  const Endpoint e = *app.endpoint();
  {
    // The stream is opened with the main window's token and closed at the end of this block,
    // before the async answer arrives.
    EventStream stream(e, e.tokens.at("main"));
    ASSERT_TRUE(stream.wait_for(": connected"));
    const HttpReply accepted =
        app.invoke_async("set_theme_preference", {{"preference", "dark"}, {"operationId", "theme-gone-1"}});
    // An async call is only accepted here, with 202; its result is sent to the page later.
    ASSERT_EQ(accepted.status, 202) << accepted.body;
  }  // the page is gone before its answer came
  // The command still runs to its end: the preference is saved and logged.
  ASSERT_TRUE(app.wait_for([](const std::string& m) {
    return m.starts_with(
        "theme_preference operation_id=theme-gone-1 action=save phase=persisted result=passed preference=dark");
  })) << app.stderr_text();
  std::ifstream in(session.config_dir() / "settings.json");
  const std::string settings((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text searched for has a space after the colon, so the check also relies on how
  // settings.json is laid out.
  EXPECT_NE(settings.find("\"theme_preference\": \"dark\""), std::string::npos) << settings;
}

TEST(CommandBridgeModules, FeatureModulesShowOnlyWhatThisBuildOffers) {
  Session session;
  fs::create_directories(session.config_dir());
  {
    // The file asks for every module; the five checked below come back false whatever is asked,
    // and attendance is asked false as well.
    std::ofstream(session.config_dir() / "feature-modules.json")
        << R"({"radezer":true,"wechat":true,"group_watch":true,"automation":true,"mcp":true,"cloud":true,)"
           R"("home":true,"cloud_automation":true,"attendance":false,"vox3":true,"window_recognition":true,)"
           R"("input_controls":true})";
  }
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const HttpReply reply = app.invoke("get_feature_modules");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json modules = reply.json();
  for (const char* off : {"group_watch", "cloud_automation", "attendance", "vox3", "window_recognition"}) {
    EXPECT_EQ(modules[off], false) << off << " in " << reply.body;
  }
  EXPECT_EQ(modules["radezer"], true) << reply.body;
  EXPECT_EQ(modules["input_controls"], true) << reply.body;
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST_F(CommandBridge, RuntimeSnapshotWritesItsCheckpointsOnce) {
  const HttpReply first = app.invoke("get_runtime_snapshot");
  ASSERT_EQ(first.status, 200) << first.body;
  const Json snapshot = first.json();
  EXPECT_EQ(snapshot["appVersion"], "0.4.130");
  EXPECT_EQ(snapshot["platform"]["platform"], "windows");
  EXPECT_EQ(snapshot["platform"]["bleVoiceReady"], false);
  EXPECT_EQ(snapshot["platform"]["connection"]["phase"], "idle");
  ASSERT_EQ(app.invoke("get_runtime_snapshot").status, 200);
  // Three calls take a snapshot, yet the check below expects the six checkpoint lines only once,
  // so later snapshots log none of them.
  ASSERT_EQ(app.invoke("get_diagnostic_report").status, 200);  // takes a snapshot too

  const std::vector<std::string> checkpoints = {
      "runtime_snapshot phase=requested checkpoint=connection", "runtime_snapshot phase=progress checkpoint=audio",
      "runtime_snapshot phase=progress checkpoint=raw_input",   "runtime_snapshot phase=progress checkpoint=send_input",
      "runtime_snapshot phase=progress checkpoint=button_mapping",
      "runtime_snapshot phase=completed terminal_result=passed"};
  std::vector<std::string> seen;
  for (const std::string& m : app.messages()) {
    if (m.starts_with("runtime_snapshot ")) seen.push_back(m);
  }
  // Comparing whole vectors also fixes the order: requested, the four progress steps, then
  // completed.
  EXPECT_EQ(seen, checkpoints);
}

TEST(CommandBridgeReport, DiagnosticReportCarriesNoNamesOrTexts) {
  Session session;
  // The scenario gives the remote a name, an address and a battery level, none of which may appear
  // in the report.
  Process app(session, LaunchOptions::with_scenario(
                           R"({"remotes":[{"key":"rc1","name":"客厅的遥控器","address":"e4:aa:ec:12:34:56",)"
                           R"("paired":true,"inRange":true,"battery":87}]})"));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const HttpReply reply = app.invoke("get_diagnostic_report");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json report = reply.json();
  // The members in their fixed order.
  std::size_t at = 0;
  for (const char* key : {"schemaVersion", "appVersion", "platform", "verificationStatus", "capabilities",
                          "connection", "audio", "rawInput", "sendInput", "buttonMapping"}) {
    // Each key is searched for from where the previous one was found, so a key placed earlier
    // fails. When a key is missing, `at` stays put and the next key is searched from the same
    // place.
    const std::size_t found = reply.body.find("\"" + std::string(key) + "\":", at);
    EXPECT_NE(found, std::string::npos) << key << " in " << reply.body;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_EQ(report["schemaVersion"], 1);
  EXPECT_EQ(report["connection"]["capabilitiesConfirmed"], false);
  // With the capabilities unconfirmed, the sample rate is null.
  EXPECT_TRUE(report["connection"]["sampleRate"].is_null());
  // The list holds a fragment of the scenario's remote name and the names of members that must be
  // left out.
  for (const char* absent : {"客厅", "remoteName", "remoteModel", "batteryLevel", "lastError", "selectedEndpoint",
                             "activeButtons", "lastFired", "Speakers"}) {
    EXPECT_EQ(reply.body.find(absent), std::string::npos) << absent << " in " << reply.body;
  }
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST_F(CommandBridge, ReportsAreFilteredIntoTheLog) {
  const std::string id48(48, 'T');
  struct ThemeCase {
    std::string id;
    std::string logged;
  };
  // A 48-character id is logged as it is; a 49th character, a dot or an empty id is logged as
  // "invalid", while the report itself is still taken.
  for (const ThemeCase& c : {ThemeCase{id48, id48}, ThemeCase{id48 + "x", "invalid"}, ThemeCase{"theme.1", "invalid"},
                             ThemeCase{"", "invalid"}}) {
    const Json report = {{"operationId", c.id},   {"action", "initialize"},  {"preference", "system"},
                         {"resolvedTheme", "light"}, {"terminalResult", "failed"}, {"reason", "native_apply_failed"},
                         {"elapsedMs", 42}};
    EXPECT_EQ(app.invoke("report_theme_result", {{"report", report}}).body, "null");
    // Text fields are logged quoted and the id unquoted, in a fixed field order.
    EXPECT_TRUE(app.wait_for_message("theme_preference operation_id=" + c.logged +
                                     " action=\"initialize\" phase=completed preference=\"system\" resolved=\"light\" "
                                     "terminal_result=\"failed\" reason=\"native_apply_failed\" elapsed_ms=42"))
        << c.id;
  }
  // An enumeration value outside the listed ones refuses the call; nothing is logged.
  const Json bad = {{"operationId", "x"},     {"action", "reset"},   {"preference", "system"}, {"resolvedTheme", "light"},
                    {"terminalResult", "passed"}, {"reason", "applied"}, {"elapsedMs", 1}};
  // The refusal lists the allowed variants, and the bad report is not logged.
  EXPECT_EQ(error_text(app.invoke("report_theme_result", {{"report", bad}})),
            "invalid args `report` for command `report_theme_result`: unknown variant `reset`, expected `initialize` "
            "or `change`");

  const Json event = {{"event", "capture_key"},
                      {"phase", "a=b"},
                      {"result", "line\nbreak"},
                      {"reason", std::string(65, 'r')},
                      {"elapsedMs", 7}};
  // A value containing '=', one with a line break and a 65-character reason are each logged as
  // "invalid", while elapsed_ms is kept.
  EXPECT_EQ(app.invoke("report_frontend_event", {{"report", event}}).body, "null");
  EXPECT_TRUE(app.wait_for_message(
      "frontend event=capture_key phase=invalid result=invalid reason=invalid elapsed_ms=7"));
  const std::string prefix = "invalid args `report` for command `report_frontend_event`: ";
  Json negative = event;
  negative["elapsedMs"] = -1;
  // A negative, a fractional or an array report is refused with the error of the type conversion,
  // and none of these logs a line.
  EXPECT_EQ(error_text(app.invoke("report_frontend_event", {{"report", negative}})),
            prefix + "invalid value: integer `-1`, expected u64");
  Json fraction = event;
  fraction["elapsedMs"] = 1.5;
  EXPECT_EQ(error_text(app.invoke("report_frontend_event", {{"report", fraction}})),
            prefix + "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(error_text(app.invoke("report_frontend_event", {{"report", Json::array({"e", "p", "r", "x", 1})}})),
            prefix + "invalid type: sequence, expected struct FrontendDiagnosticEvent");
  // Only the one accepted report above logged that line, so the three refusals added none.
  EXPECT_EQ(count_lines("frontend event=capture_key phase=invalid result=invalid reason=invalid elapsed_ms=7"), 1u);
}

TEST_F(CommandBridge, OpenLogDirectoryOpensTheLogFolder) {
  const HttpReply reply = app.invoke("open_log_directory");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The reply is the folder holding this session's log file.
  EXPECT_EQ(fs::path(reply.json().get<std::string>()), session.log_path().parent_path());
  EXPECT_TRUE(app.wait_for_message("about feature=open_log_directory action=open phase=completed "
                                   "terminal_result=passed reason=explorer_launch_requested"));
}

TEST_F(CommandBridge, CaptureWindowShowsAndHides) {
  auto capture = [&]() -> Json {
    const Json reply = app.control({{"op", "shell.windows"}});
    for (const Json& w : reply["windows"]) {
      if (w["label"] == "capture") return w;
    }
    return Json();
  };
  EXPECT_TRUE(capture().is_null());  // made on first use
  // The foreground is set to another application before the capture window is shown.
  ASSERT_EQ(app.control({{"op", "foreground.set"}, {"exe", "C:\\Windows\\notepad.exe"}, {"title", "记事本"}})["ok"],
            true);
  EXPECT_EQ(app.invoke("show_capture_window").body, "null");
  EXPECT_EQ(capture()["shown"], true);
  EXPECT_EQ(capture()["focused"], true);
  EXPECT_EQ(capture()["page"], "index.html#/capture");
  EXPECT_EQ(app.invoke("hide_capture_window").body, "null");
  EXPECT_EQ(capture()["shown"], false);
  EXPECT_EQ(capture()["focused"], false);
}

// The assistant relay keeps a call's body while it runs and takes one of at most 1 MiB as
// compact JSON: a call far over that is refused before it is read or parsed, with the same
// text as the argument refusal, which a call within the bound whose body grows past 1 MiB
// when written again still gets.
TEST_F(CommandBridge, TheRelaysCallsAreCappedBeforeTheyAreRead) {
  const std::string refusal =
      "invalid args `body` for command `send_radezer_bridge_request`: invalid value: a body of at most 1048576 "
      "bytes as JSON was expected";
  const std::string relay = invoke_path("send_radezer_bridge_request");
  const auto call_with_body = [](const std::string& body) {
    // The relay's arguments are wrapped around a raw JSON text, so the body can be sent without
    // being parsed or rewritten.
    return R"({"path":"/mcp-services","method":"POST","timeoutMs":1000,"body":)" + body + "}";
  };
  // Just over the bound the shell reads: 413, its text, and never dispatched.
  const std::string over = call_with_body("\"" + std::string((std::size_t{1} << 20) + (64 << 10), 'x') + "\"");
  const HttpReply unread = app.post(relay, app.window_headers(), over);
  EXPECT_EQ(unread.status, 413);
  EXPECT_EQ(unread.body, refusal + "\n");
  // Under the bound, and over 1 MiB once each `1E2` is written `100.0`.
  std::string grows = "[";
  // Items of four bytes are added until the text reaches 1 MiB minus 64 bytes, about 262 thousand
  // of them. Written as `100.0` each takes six, so the compact body grows to roughly 1.5 MiB.
  for (std::size_t i = 0; grows.size() < (std::size_t{1} << 20) - 64; ++i) grows += i == 0 ? "1E2" : ",1E2";
  grows += "]";
  const HttpReply refused = app.post(relay, app.window_headers(), call_with_body(grows));
  EXPECT_EQ(refused.status, 422);
  // In this case the refusal comes back as a 422 whose body is the same text encoded as a JSON
  // string.
  EXPECT_EQ(refused.body, nlohmann::json(refusal).dump());
}

TEST_F(CommandBridge, BodiesAreCappedAndMalformedRequestsAnsweredQuickly) {
  const Json small = {{"event", "after_probe"}, {"phase", "p"}, {"result", "r"}, {"reason", "x"}, {"elapsedMs", 1}};
  // A legitimate body of 8 MiB is taken.
  Json big = small;
  big["event"] = "big_probe";
  // The call is taken, but a reason this long is logged as "invalid".
  big["reason"] = std::string(std::size_t{8} << 20, 'r');
  const HttpReply taken = app.invoke("report_frontend_event", {{"report", big}});
  EXPECT_EQ(taken.status, 200);
  EXPECT_TRUE(app.wait_for_message("frontend event=big_probe phase=p result=r reason=invalid elapsed_ms=1"));
  // One above 9 MiB is refused unread and never dispatched.
  Json oversized = small;
  oversized["event"] = "oversize_probe";
  // Just over 9 MiB the call is refused with 413 before dispatch, so the limit lies between 8 and
  // 9 MiB.
  oversized["reason"] = std::string((std::size_t{9} << 20) + 1, 'r');
  EXPECT_EQ(app.invoke("report_frontend_event", {{"report", oversized}}).status, 413);

  // Each body is cut short, nested 200 deep, opens with stray bytes, is empty, or has the wrong
  // content type.
  const std::vector<std::pair<std::string, std::string>> malformed = {
      {"{", "application/json"},
      {"{\"report\":", "application/json"},
      {std::string(200, '[') + std::string(200, ']'), "application/json"},
      {"\xff\xfe{}", "application/json"},
      {"", "application/json"},
      {"{}", "text/plain"},
  };
  for (const auto& [body, type] : malformed) {
    const HttpReply r = app.post(invoke_path("report_frontend_event"), app.window_headers(), body, type);
    // Each must be refused as a client error (4xx), never with a server error (5xx).
    EXPECT_GE(r.status, 400) << body.substr(0, 20);
    EXPECT_LT(r.status, 500) << body.substr(0, 20);
  }
  // The names tried: one 300 characters long, an encoded NUL, an encoded slash, a percent-encoded
  // non-ASCII name and a broken escape.
  for (const std::string& name : {std::string(300, 'x'), std::string("%00"), std::string("a%2Fb"),
                                  std::string("%E4%BD%A0"), std::string("%ZZ")}) {
    const HttpReply r = app.post("/ipc/invoke/" + name + "?wait=1", app.window_headers(), "{}");
    EXPECT_GE(r.status, 400) << name;
  }
  // The server still answers, and what was refused never ran.
  EXPECT_EQ(app.invoke("report_frontend_event", {{"report", small}}).body, "null");
  EXPECT_TRUE(app.wait_for_message("frontend event=after_probe phase=p result=r reason=x elapsed_ms=1"));
  // The 9 MiB call was never dispatched, so its event name appears in no log line.
  for (const std::string& m : app.messages()) EXPECT_EQ(m.find("oversize_probe"), std::string::npos);
}

}  // namespace
}  // namespace quelto::blackbox
