// The T1 and Q5 commands as a window's page calls them on the real binary: the per-model
// mapping stores with their files and log lines, the consumer-mapping switches without a
// T1 or Q5 listener, the Q5 probe over the simulated paired devices, and the Q5 helper's
// status and switch.

#include <gtest/gtest.h>

#include <string>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

// Its home key's single press is bound to a control+f5 shortcut and the other presses are
// disabled, so it differs from the built-in set. Reset is expected to answer something other than
// this single action, and a Q5 load must give back this home entry.
const Json kSomeMappings = {
    {"enabled", true},
    {"actions", {{"home", {{"single", {{"type", "shortcut"}, {"chord", {{"keys", {"control", "f5"}}}}}},
                           {"double", {{"type", "disabled"}}},
                           {"long", {{"type", "disabled"}}}}}}}};

// Counts exact whole-line matches among the messages logged so far. It does not wait, so a zero
// only shows the line had not appeared by the time of the call.
std::size_t count_messages(const Process& app, std::string_view message) {
  std::size_t n = 0;
  for (const std::string& m : app.messages()) n += m == message ? 1 : 0;
  return n;
}

// Loads first on a fresh session so the answer is the stored default, which is disabled. The later
// steps then show three things: a save writes under the config directory's t1 folder and not q5,
// action names are matched exactly, and reset both answers and persists the built-in set.
TEST(T1Q5Commands, T1MappingStoreLoadsSavesAndResetsWithItsLogLines) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  HttpReply reply = app.invoke("t1_mapping_configuration", {{"action", "load"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["enabled"], false) << reply.body;
  EXPECT_TRUE(app.wait_for_message("t1_mapping draft=true action=load result=saved_or_loaded"));

  // Saving needs the mappings; the refusal writes no line.
  reply = app.invoke("t1_mapping_configuration", {{"action", "save"}, {"mappings", nullptr}});
  // The refusal answers with a JSON string body rather than an object, which is why the test
  // compares reply.json() to the text itself.
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.json(), "缺少 T1 配置");
  EXPECT_EQ(count_messages(app, "t1_mapping draft=true action=save result=failed"), 0u);

  reply = app.invoke("t1_mapping_configuration", {{"action", "save"}, {"mappings", kSomeMappings}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["actions"]["home"]["single"]["chord"]["keys"], Json({"control", "f5"})) << reply.body;
  EXPECT_TRUE(app.wait_for_message("t1_mapping draft=true action=save result=saved_or_loaded"));
  const fs::path t1_dir = session.config_dir() / "t1";
  EXPECT_TRUE(fs::exists(t1_dir)) << t1_dir;
  // Checking that q5 does not exist shows the T1 save touches only its own model's directory.
  EXPECT_FALSE(fs::exists(session.config_dir() / "q5"));

  // Any other action text, a capitalised one too.
  reply = app.invoke("t1_mapping_configuration", {{"action", "Load"}});
  // Only exact lower-case action names are known; this refusal is logged as action=invalid, unlike
  // the null-mappings save, which logs nothing.
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.json(), "未知 T1 配置操作");
  EXPECT_TRUE(app.wait_for_message("t1_mapping draft=true action=invalid result=failed"));

  // Reset stores the built-in set, whatever mappings come with it.
  reply = app.invoke("t1_mapping_configuration", {{"action", "reset"}, {"mappings", kSomeMappings}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The reset reply is kept so that the following load can show the built-in actions were stored
  // and not merely returned.
  const Json defaults = reply.json();
  EXPECT_NE(defaults["actions"]["home"]["single"], kSomeMappings["actions"]["home"]["single"]) << reply.body;
  EXPECT_TRUE(app.wait_for_message("t1_mapping draft=true action=reset result=saved_or_loaded"));
  reply = app.invoke("t1_mapping_configuration", {{"action", "load"}});
  EXPECT_EQ(reply.json()["actions"], defaults["actions"]) << reply.body;
}

// Every success line carries independent=true. The two refusals (a save with no mappings key at
// all, and the unknown action "import") answer error strings, and the final scan shows no line for
// the unknown action was written.
TEST(T1Q5Commands, Q5MappingStoreInstallsSavedSetsAndLogsOnlySuccesses) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  HttpReply reply = app.invoke("q5_mapping_configuration", {{"action", "load"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(app.wait_for_message("q5_configuration action=load result=ok independent=true"));

  reply = app.invoke("q5_mapping_configuration", {{"action", "save"}, {"mappings", kSomeMappings}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["enabled"], true);
  EXPECT_TRUE(app.wait_for_message("q5_configuration action=save result=ok independent=true"));
  // The q5 directory appears only after a successful save.
  EXPECT_TRUE(fs::exists(session.config_dir() / "q5"));
  reply = app.invoke("q5_mapping_configuration", {{"action", "load"}});
  EXPECT_EQ(reply.json()["actions"]["home"], kSomeMappings["actions"]["home"]) << reply.body;

  reply = app.invoke("q5_mapping_configuration", {{"action", "reset"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(app.wait_for_message("q5_configuration action=reset result=ok independent=true"));

  reply = app.invoke("q5_mapping_configuration", {{"action", "save"}});
  EXPECT_EQ(reply.json(), "缺少 Q5 配置");
  reply = app.invoke("q5_mapping_configuration", {{"action", "import"}});
  EXPECT_EQ(reply.json(), "未知 Q5 配置操作");
  // This is a substring scan over all messages logged so far, so a line for the unknown action
  // with any result would fail it.
  for (const std::string& m : app.messages()) EXPECT_EQ(m.find("q5_configuration action=import"), std::string::npos) << m;
}

TEST(T1Q5Commands, ConsumerMappingSwitchesNeedTheirRemote) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  struct Case {
    std::string command;
    Json enabled;
    int status;
    Json answer;
  };
  // All cases run against one process with no T1 or Q5 connected. Enabling is refused for both
  // models, and null only reads false. Switching off answers false for T1, but for Q5 it is
  // refused too.
  const Case cases[] = {
      {"t1_consumer_mapping_test", nullptr, 200, false},
      {"t1_consumer_mapping_test", true, 422, "请先连接 T1"},
      {"t1_consumer_mapping_test", false, 200, false},
      {"q5_consumer_mapping", nullptr, 200, false},
      {"q5_consumer_mapping", true, 422, "请先连接 Q5"},
      {"q5_consumer_mapping", false, 422, "请先连接 Q5"},
  };
  for (const Case& c : cases) {
    // The enabled key is always sent, even when its value is null; the call without any argument
    // comes after the loop.
    const HttpReply reply = app.invoke(c.command, {{"enabled", c.enabled}});
    EXPECT_EQ(reply.status, c.status) << c.command << " " << c.enabled << ": " << reply.body;
    EXPECT_EQ(reply.json(), c.answer) << c.command << " " << c.enabled;
  }
  // Without the argument the T1 test only reads.
  const HttpReply reply = app.invoke("t1_consumer_mapping_test");
  // Compared as the raw body text, so the answer must be the bare JSON literal false.
  EXPECT_EQ(reply.body, "false");
  EXPECT_TRUE(app.wait_for_message("remote_consumer_mapping model=t1 enabled=false persistent=false"));
}

TEST(T1Q5Commands, Q5DeviceStatusProbesThePairedBtKeyboards) {
  struct Case {
    Json remotes;
    int status;
    std::string body;
    std::string line;
  };
  const Json one = {{"key", "q5"}, {"name", "BT Keyboard"}, {"address", "a1:00:00:00:00:01"}, {"paired", true}};
  const Json two = {{"key", "q6"}, {"name", "BT Keyboard"}, {"address", "a1:00:00:00:00:02"}, {"paired", true}};
  const Case cases[] = {
      {Json::array(), 200, R"({"connected":false,"paired":false})", "q5_status read_only=true result=ok"},
      {Json::array({one}), 200, R"({"connected":false,"paired":true})", "q5_status read_only=true result=ok"},
      {Json::array({one, two}), 422, "\"存在多个 BT Keyboard，无法确定 Q5；未选择任何设备\"",
       "q5_status read_only=true result=failed"},
  };
  // Two paired entries that are both named "BT Keyboard" make the Q5 ambiguous, so the probe fails
  // with 422. A single entry reports paired true but connected false.
  for (const Case& c : cases) {
    // A fresh session and process per case, because the paired devices are given only at launch
    // through the scenario's remotes list.
    Session session;
    Process app(session, LaunchOptions::with_scenario(Json{{"remotes", c.remotes}}.dump()));
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    const HttpReply reply = app.invoke("q5_device_status");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // This exact body comparison also fixes the key order of the answer.
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(app.wait_for_message(c.line)) << c.line;
  }
}

TEST(T1Q5Commands, Q5HelperStatusAndSwitchAnswerWithoutATakeover) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  HttpReply reply = app.invoke("get_q5_keys_status");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The idle helper reports not running, an empty phase and detail, and zero reports.
  EXPECT_EQ(reply.body, R"({"running":false,"phase":"","detail":"","reports":0})");

  // Switching off downloads nothing and stops what could run.
  reply = app.invoke("set_q5_keys_enabled", {{"enabled", false}});
  // This is checked before and independently of the reply status: switching off starts no
  // PowerShell run in either branch.
  EXPECT_EQ(app.control({{"op", "powershell.runs"}})["runs"].size(), 0u);
  // Both outcomes are accepted: a build with the switch answers 200 and logs a manual-off line,
  // while a build without it answers a fixed refusal string.
  if (reply.status == 200) {
    EXPECT_EQ(reply.json()["running"], false) << reply.body;
    EXPECT_TRUE(app.wait_for_message("q5_auto action=manual enabled=false"));
  } else {
    EXPECT_EQ(reply.json(), "the Q5 key takeover switch is not available in this build") << reply.body;
  }
}

}  // namespace
}  // namespace quelto::blackbox
