// The integrations from outside: the location helper mode's one line, the location
// authorisation command, the VOX3 status, switch and B-key presets, and a smart-home button
// run through the action test with the simulated RC001 (the remote-state refusals are
// unit-tested with the handler).

#include <gtest/gtest.h>

#include <string>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

// The four refusal texts are compared exactly against what the helper and the commands return, so
// any change of wording in the application breaks these tests.
const std::string kUnavailable = "Windows 无法提供当前位置：请检查定位权限、无线网络或定位设备。";
const std::string kCoarse = "Windows 仅提供粗略、IP 或默认位置，不能当作电脑当前位置；请改善定位条件或选择固定地址。";
// Shared by three fixtures: a reading 121 s old, an accuracy of 500.1 m and a reading 31 s in the
// future all get this same rejection.
const std::string kRejected = "定位结果过旧或误差超过500米，未使用该位置计算出发时间。";
// Only the authorisation command answers with this text; the helper with access denied reports
// kUnavailable instead.
const std::string kDenied = "未获得定位权限，请在 Windows 设置 → 隐私和安全性 → 位置中允许定位。";

// The fragment is pasted in unchecked, so the caller must pass valid JSON; for example
// `{"access":"denied"}` becomes `{"geolocation":{"access":"denied"}}`.
std::string geolocation_scenario(const std::string& geolocation) {
  return R"({"geolocation":)" + geolocation + "}";
}

// Each case gets its own session and helper process, so no fixture can see another's state.
TEST(LocationHelperMode, PrintsOneLineForEachFixtureAndEndsNormally) {
  struct Case {
    const char* name;
    std::string geolocation;
    std::string error;  // empty: accepted
  };
  // Only the accepted case gives a full position; each refused case sets just the member under
  // test (source, ageMs or accuracyM), and a negative ageMs is a reading time ahead of now.
  const Case cases[] = {
      {"wifi 40 s old", R"({"position":{"latitude":39.9,"longitude":116.4,"accuracyM":35,"source":"wifi","ageMs":40000}})", ""},
      {"satellite 121 s old", R"({"position":{"source":"satellite","ageMs":121000}})", kRejected},
      {"accuracy 500.1", R"({"position":{"accuracyM":500.1}})", kRejected},
      {"31 s ahead", R"({"position":{"ageMs":-31000}})", kRejected},
      {"ip address", R"({"position":{"source":"ipAddress"}})", kCoarse},
      {"access off", R"({"access":"denied"})", kUnavailable},
  };
  for (const Case& c : cases) {
    Session session;
    LaunchOptions options = LaunchOptions::with_scenario(geolocation_scenario(c.geolocation));
    // The trailing "--ignored" must not change the outcome: the helper still prints one line and
    // exits 0.
    options.args = {"--mivora-location-json", "--ignored"};
    Process helper(session, options);
    // Refusals still exit with 0, because the helper reports them inside its JSON line rather than
    // through the exit code.
    ASSERT_EQ(helper.wait_exit(), 0) << c.name << helper.stderr_text();
    EXPECT_EQ(helper.stderr_text(), "") << c.name;
    const auto lines = helper.stdout_lines();
    // Exactly one stdout line per run, whether the fix is accepted or refused.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const Json line = Json::parse(lines[0]);
    if (c.error.empty()) {
      EXPECT_EQ(line["ok"], true) << lines[0];
      EXPECT_EQ(line["location"]["source"], "wifi") << lines[0];
      EXPECT_EQ(line["location"]["latitude"], 39.9) << lines[0];
      // The scenario's accuracyM comes back as accuracy_m, and the integer 35 must compare equal
      // to 35.0.
      EXPECT_EQ(line["location"]["accuracy_m"], 35.0) << lines[0];
      // Beyond the parsed values, this checks the member order of the raw text: "location" leads
      // the line and accuracy_m leads the location object.
      EXPECT_TRUE(lines[0].starts_with(R"({"location":{"accuracy_m":)")) << lines[0];
    } else {
      // Comparing whole objects means a refusal line may hold only "error" and "ok", with no other
      // members.
      EXPECT_EQ(line, (Json{{"error", c.error}, {"ok", false}})) << c.name;
    }
    // A helper is not the application: no window, no log of a start.
    EXPECT_FALSE(fs::exists(session.endpoint_path())) << c.name;
  }
}

TEST(LocationAuthorisation, AllowedAnswersTheFixDeniedAnswersTheSettingsHint) {
  Session session;
  // A 5 s old satellite fix with 20 m accuracy lies inside every limit the helper cases probe, so
  // this first call succeeds.
  Process app(session, LaunchOptions::with_scenario(geolocation_scenario(
                           R"({"position":{"latitude":31.2,"longitude":121.5,"accuracyM":20,"source":"satellite","ageMs":5000}})")));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const HttpReply allowed = app.invoke("authorize_current_location");
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  const Json fix = allowed.json();
  EXPECT_EQ(fix["latitude"], 31.2);
  EXPECT_EQ(fix["source"], "satellite");
  // The raw body fixes the member order and writes the accuracy as 20.0, with captured_at
  // following it.
  EXPECT_TRUE(allowed.body.starts_with(R"({"latitude":31.2,"longitude":121.5,"accuracy_m":20.0,"captured_at":)"))
      << allowed.body;

  // The simulated access is switched to denied while the application keeps running, so no restart
  // is needed before the second call.
  ASSERT_EQ(app.control({{"op", "geolocation.set"}, {"access", "denied"}})["ok"], true);
  const HttpReply denied = app.invoke("authorize_current_location");
  EXPECT_EQ(denied.status, 422);
  EXPECT_EQ(denied.json(), kDenied);
  // Two invokes give two requests, so each authorisation asks for access again instead of reusing
  // the first grant.
  EXPECT_EQ(app.control({{"op", "geolocation.state"}})["accessRequests"], 2);
  EXPECT_EQ(app.quit_from_tray(), 0);
}

TEST(Vox3Commands, StatusSwitchAndPresetsThroughTheProfileStore) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  // A fresh start reports not running, with empty strings for phase, detail and feedback.
  EXPECT_EQ(app.invoke("get_vox3_status").json(),
            Json::parse(R"({"running":false,"phase":"","detail":"","feedback":""})"));
  const HttpReply start = app.invoke("set_vox3_running", {{"enabled", true}});
  // Enabling is refused while the feature is not switched on, and the refusal leaves the phase
  // empty.
  EXPECT_EQ(start.status, 422);
  EXPECT_EQ(start.json(), "请先在「我的 → 添加功能」开启 ESP32 无线遥控器");
  EXPECT_EQ(app.invoke("get_vox3_status").json()["phase"], "");
  // Stopping when nothing runs still succeeds, and it moves the phase to "stopped".
  const HttpReply stop = app.invoke("set_vox3_running", {{"enabled", false}});
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.body, R"({"running":false,"phase":"stopped","detail":"连接已停止","feedback":""})");

  // The presets of the VOX3 profile's active scene.
  EXPECT_EQ(app.invoke("get_vox3_bindings").body, R"({"single":"toggle_ai","double":"open_mivora","long":"none"})");
  // The array form lists the presets in the order single, double, long, and the reply maps them
  // back to those names.
  const HttpReply set = app.invoke("set_vox3_bindings", {{"bindings", {"remote:ok:double", "open_mivora", "none"}}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, R"({"single":"remote:ok:double","double":"open_mivora","long":"none"})");
  // Only the scene whose id equals activeScene is checked for the stored preset.
  const Json doc = Json::parse(read_text(session.config_dir() / "remote-profiles-v2.json"));
  const Json& vox3 = doc["profiles"]["vox3"];
  for (const Json& scene : vox3["scenes"]) {
    if (scene["id"] == vox3["activeScene"]) {
      EXPECT_EQ(scene["vox"]["single"], "remote:ok:double") << scene.dump();
    }
  }
  // The object form reaches the handler, but "remote:ok" is not an accepted preset, so the
  // handler's own refusal text comes back.
  const HttpReply invalid = app.invoke("set_vox3_bindings", {{"bindings", {{"single", "remote:ok"}, {"double", "none"}, {"long", "none"}}}});
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.json(), "VOX3 B 键预设无效");
  const HttpReply extra = app.invoke(
      "set_vox3_bindings", {{"bindings", {{"single", "none"}, {"double", "none"}, {"long", "none"}, {"extra", "none"}}}});
  EXPECT_EQ(extra.status, 422);
  EXPECT_NE(extra.json(), "VOX3 B 键预设无效");  // refused by the dispatcher before the body
  // Neither refusal changed the stored bindings.
  EXPECT_EQ(app.invoke("get_vox3_bindings").json()["single"], "remote:ok:double");
  EXPECT_EQ(app.quit_from_tray(), 0);
}

// ok single bound to a smart-home action on the RC001's one scene.
void save_home_profile(const Session& session) {
  // The target holds a run of 64 'c' characters and then a label after '|'.
  const Json home = {{"type", "open_app"}, {"target", "mivora:home:" + std::string(64, 'c') + "|客厅灯"}};
  const Json off = {{"type", "disabled"}};
  const Json ok_cells = {{"single", home}, {"double", off}, {"long", off}};
  const Json actions = {{"ok", ok_cells}};
  const Json mappings = {{"enabled", true}, {"actions", actions}};
  const Json scene = {{"id", "g"}, {"name", "全局"}, {"mappings", mappings}};
  // The profile is locked, its one scene "g" is both active and fallback, and it has no rules.
  const Json profile = {
      {"revision", 1}, {"activeScene", "g"}, {"locked", true}, {"fallbackScene", "g"}, {"scenes", Json::array({scene})},
      {"rules", Json::array()},
  };
  save_profile_document(session, "rc001", profile);
}

TEST(SmartHomeButton, APressWithTheRc001ReadyIsAnnouncedAndItsOutcomeFollows) {
  Session session;
  save_selected_remote(session, default_remote_id());
  save_home_profile(session);
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  // The event stream is opened before the first press so that both the sending and the outcome
  // events are captured.
  auto events = open_main_events(app);
  ASSERT_TRUE(events);
  ASSERT_TRUE(wait_phase(app, "ready"));

  // The command answers 200 as soon as the press is accepted; the outcome arrives later as an
  // event.
  const HttpReply accepted = app.invoke("test_button_mapping", {{"button", "ok"}, {"trigger", "single"}});
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  // No managed assistant owns the bridge port here: the command's outcome is unknown.
  ASSERT_TRUE(events->wait_for("家居指令结果未知，请核对设备；未自动重试"));
  const std::string text = events->text();
  // Both searches run over the accumulated stream text, so comparing the offsets proves that the
  // sending event came before the outcome.
  const auto sending = text.find("event: home-remote-result\ndata: \"正在发送家居指令\"");
  const auto outcome = text.find("event: home-remote-result\ndata: \"家居指令结果未知，请核对设备；未自动重试\"");
  ASSERT_NE(sending, std::string::npos) << text;
  ASSERT_NE(outcome, std::string::npos) << text;
  EXPECT_LT(sending, outcome);
  // The log calls the dispatch failed, while the event text calls the result unknown.
  EXPECT_TRUE(app.wait_for_message("home_remote action=dispatch result=failed"));

  // After its outcome the next press is accepted again.
  EXPECT_EQ(app.invoke("test_button_mapping", {{"button", "ok"}, {"trigger", "single"}}).status, 200);
  // After the second outcome there are exactly two sending events, one per press, so nothing was
  // retried automatically.
  EXPECT_TRUE(events->wait_for_count("家居指令结果未知，请核对设备；未自动重试", 2));
  EXPECT_EQ(events->count("正在发送家居指令"), 2u);
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
