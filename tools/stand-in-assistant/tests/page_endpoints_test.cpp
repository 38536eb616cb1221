// The stand-in's page endpoints and its CORS answers, served on a free port of the test's own.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "test-support/joining_thread.h"
#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {
void add_registered_endpoints(httplib::Server& server, StandIn& stand_in);
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class PageEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("stand-in-pages-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    stand_in_ = std::make_unique<StandIn>(dir_, dir_ / "scenario.json");
    add_registered_endpoints(server_, *stand_in_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    fs::remove_all(dir_);
  }

  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }
  Json post(const std::string& path, const Json& body) {
    auto reply = client().Post(path, body.dump(), "application/json");
    EXPECT_TRUE(reply);
    return reply ? Json::parse(reply->body, nullptr, false) : Json();
  }
  Json get(const std::string& path) {
    auto reply = client().Get(path);
    EXPECT_TRUE(reply);
    return reply ? Json::parse(reply->body, nullptr, false) : Json();
  }

  fs::path dir_;
  std::unique_ptr<StandIn> stand_in_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(PageEndpoints, AnswersTheShellsOriginOnlyWithCors) {
  // The shell's origin as the scenario names it (the program's own is read from its endpoint
  // file); any other origin, loopback ones included, is refused.
  std::ofstream(dir_ / "scenario.json") << R"({"corsOrigins": ["http://127.0.0.1:17931"]})";
  struct Case {
    const char* origin;
    int preflight;
    bool allowed;
  };
  for (const Case& c : {Case{"http://127.0.0.1:17931", 204, true}, Case{"http://127.0.0.1:17932", 403, false},
                        Case{"http://127.0.0.1:", 403, false}, Case{"https://evil.example", 403, false},
                        Case{"http://127.0.0.1:17931.evil.example", 403, false}}) {
    SCOPED_TRACE(c.origin);
    auto pre = client().Options("/mcp-services", httplib::Headers{{"Origin", c.origin}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, c.preflight);
    auto reply = client().Get("/wechat-popup", httplib::Headers{{"Origin", c.origin}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get_header_value("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
  }
}

TEST_F(PageEndpoints, RulesAreSavedOnlyOverTheRulesLastRead) {
  const Json read = get("/ai-work-state")["settings"]["rules"];
  ASSERT_EQ(read, Json::array());
  const Json rule = {{"id", "r1"}, {"enabled", true}, {"source", "codex"}, {"state", "success"}};
  EXPECT_EQ(post("/ai-work-state", {{"action", "rules"}, {"rules", {rule}}, {"expected_rules", read}})["ok"], true);
  const Json stale = post("/ai-work-state", {{"action", "rules"}, {"rules", Json::array()}, {"expected_rules", read}});
  EXPECT_EQ(stale["ok"], false);
  EXPECT_EQ(get("/ai-work-state")["settings"]["rules"], Json::array({rule}));
  // The palette keeps the rules, and its own check still holds.
  const Json settings = get("/ai-work-state")["settings"];
  EXPECT_EQ(post("/ai-work-state", {{"action", "palette"}, {"enabled", false}, {"expected_settings", settings}})["ok"], true);
  EXPECT_EQ(get("/ai-work-state")["settings"]["rules"], Json::array({rule}));
}

TEST_F(PageEndpoints, ServicesAreSavedTestedEnabledAndDeleted) {
  const Json saved = post("/mcp-services", {{"action", "save"}, {"catalog_id", "ha"}, {"name", "Home Assistant"}});
  ASSERT_EQ(saved["ok"], true);
  const std::string id = saved["id"];
  EXPECT_EQ(get("/mcp-services")["services"][0]["tested"], false);
  EXPECT_EQ(post("/mcp-services", {{"action", "test"}, {"id", id}})["tools"][0]["name"], "echo");
  post("/mcp-services", {{"action", "enable"}, {"id", id}, {"enabled", true}, {"allowed_tools", {"echo"}}});
  const Json listed = get("/mcp-services")["services"][0];
  EXPECT_EQ(listed["enabled"], true);
  EXPECT_EQ(listed["allowed_tools"], Json::array({"echo"}));
  EXPECT_EQ(post("/mcp-services", {{"action", "delete"}, {"id", id}})["ok"], true);
  EXPECT_TRUE(get("/mcp-services")["services"].empty());
  EXPECT_EQ(post("/mcp-services", {{"action", "test"}, {"id", id}})["ok"], false);
}

// A method's own scripted reply ("GET /path") leaves the other methods of the path to the
// default, and comes before a reply scripted for the whole path.
TEST_F(PageEndpoints, AMethodsScriptedReplyLeavesTheOtherMethodsAlone) {
  const Json pending = Json::array({Json{{"id", "p1"}, {"service", "Home Assistant"}, {"tool", "light_on"}}});
  std::ofstream(dir_ / "scenario.json") << Json{{"endpoints", {{"GET /mcp-services", {{"body", {{"ok", true}, {"services", Json::array()}, {"pending", pending}}}}}}}}.dump();
  EXPECT_EQ(get("/mcp-services")["pending"], pending);
  const Json saved = post("/mcp-services", {{"action", "save"}, {"name", "HA"}});
  EXPECT_EQ(saved["ok"], true);
  EXPECT_TRUE(saved["id"].is_string());

  std::ofstream(dir_ / "scenario.json") << Json{{"endpoints", {{"/wechat-popup", {{"body", {{"ok", false}}}}}, {"GET /wechat-popup", {{"code", 503}}}}}}.dump();
  auto scripted = client().Get("/wechat-popup");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 503);
  EXPECT_EQ(post("/wechat-popup", {{"enabled", true}}), (Json{{"ok", false}}));
}

// A list of 1 MiB from a scenario of a few bytes: each listed service is padded to its size
// exactly, and the services saved while the stand-in runs come first.
TEST_F(PageEndpoints, AScenarioListsManyServicesOfTheSizeItAsks) {
  std::ofstream(dir_ / "scenario.json") << R"({"mcpServiceList": {"count": 1024, "bytesEach": 1024}})";
  const Json saved = post("/mcp-services", {{"action", "save"}, {"name", "Home Assistant"}});
  ASSERT_EQ(saved["ok"], true);
  auto reply = client().Get("/mcp-services");
  ASSERT_TRUE(reply);
  EXPECT_GT(reply->body.size(), std::size_t{1} << 20);
  const Json services = Json::parse(reply->body)["services"];
  // The saved one ends the services saved before it (the other tests' too, in this process).
  const auto saved_at = std::find_if(services.begin(), services.end(), [&](const Json& s) { return s["id"] == saved["id"]; });
  ASSERT_NE(saved_at, services.end());
  const std::size_t first = static_cast<std::size_t>(saved_at - services.begin()) + 1;
  ASSERT_EQ(services.size(), first + 1024);
  for (std::size_t n = 1; n <= 1024; ++n) {
    SCOPED_TRACE(n);
    const Json& listed = services[first + n - 1];
    EXPECT_EQ(listed["name"], "服务 " + std::to_string(n));
    EXPECT_EQ(listed["enabled"], true);
    EXPECT_EQ(listed.dump().size(), 1024u);
  }
  post("/mcp-services", {{"action", "delete"}, {"id", saved["id"]}});
  const std::size_t kept = first - 1;

  // A size below what a service takes leaves it unpadded; no count lists none.
  std::ofstream(dir_ / "scenario.json") << R"({"mcpServiceList": {"count": 2, "bytesEach": 10}})";
  const Json small = get("/mcp-services")["services"];
  ASSERT_EQ(small.size(), kept + 2);
  EXPECT_EQ(small[kept + 1]["name"], "服务 2");
  EXPECT_EQ(small[kept + 1]["tools"][0]["description"], "");
  std::ofstream(dir_ / "scenario.json") << R"({"mcpServiceList": {"bytesEach": 10}})";
  EXPECT_EQ(get("/mcp-services")["services"].size(), kept);
}

// A record rewritten while a reader lists the folder and reads it (as the browser tests read
// raw-<n>.bin) is always there, whole, and nothing else is left in the folder.
TEST_F(PageEndpoints, ARewrittenRecordIsNeverMissingNorHalfWritten) {
  constexpr int kWrites = 2000;
  // The writer ends by itself; the reader reads for as long as it writes.
  quelto::testing::JoiningThread writer(
      [&] {
        for (int i = 1; i <= kWrites; ++i) stand_in_->write_record("raw-1.bin", std::string(static_cast<std::size_t>(i), 'x'));
      },
      {});
  int reads = 0;
  int missing = 0;
  int torn = 0;
  std::size_t last = 0;
  while (!writer.done()) {
    std::ifstream in(dir_ / "raw-1.bin", std::ios::binary);
    if (!in) {
      if (reads > 0) ++missing;  // gone again after it was read once
      continue;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++reads;
    if (text.size() < last || text.find_first_not_of('x') != std::string::npos) ++torn;
    last = text.size();
  }
  EXPECT_TRUE(writer.join());
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"raw-1.bin"});
}

TEST_F(PageEndpoints, PaletteSaveChecksTheSettingsTheCallerLastRead) {
  const Json read = get("/ai-work-state")["settings"];
  const Json profiles = {{"codex", {{"colors", {{"working", "#123456"}}}}}};
  EXPECT_EQ(post("/ai-work-state", {{"action", "palette"}, {"enabled", true}, {"profiles", profiles}, {"expected_settings", read}})["ok"], true);
  // A second writer still holding the old settings is refused.
  const Json stale = post("/ai-work-state", {{"action", "palette"}, {"enabled", false}, {"profiles", Json::object()}, {"expected_settings", read}});
  EXPECT_EQ(stale["ok"], false);
  EXPECT_EQ(get("/ai-work-state")["settings"]["profiles"], profiles);
}

TEST_F(PageEndpoints, SwitchesAndGroupWatchRememberWhatTheyWereTold) {
  EXPECT_EQ(post("/wechat-popup", {{"enabled", false}})["enabled"], false);
  EXPECT_EQ(get("/wechat-popup")["enabled"], false);
  EXPECT_EQ(post("/wechat-popup", {{"enabled", true}})["enabled"], true);
  EXPECT_EQ(get("/wechat-popup")["enabled"], true);
  const Json followed = post("/group-watch", {{"action", "follow"}, {"name", "项目群"}, {"history_pages", 0}});
  EXPECT_EQ(followed["config"]["group_name"], "项目群");
  const Json todo = post("/group-watch", {{"action", "todo"}, {"snapshot_id", "snap-1"}, {"title", "交周报"}, {"due", nullptr}});
  ASSERT_EQ(todo["todos"].size(), 1u);
  post("/group-watch", {{"action", "done"}, {"id", todo["todos"][0]["id"]}, {"done", true}});
  EXPECT_EQ(get("/group-watch")["todos"][0]["done"], true);
}

// The alarm list the automation page polls and edits, and the capsule's acknowledgement: each
// answer is the whole state, so the page can redraw from it.
TEST_F(PageEndpoints, AlarmsAreListedSavedCancelledAndAcknowledged) {
  std::ofstream(dir_ / "scenario.json") << R"({"ringingAlarm": "wake-7"})";
  const Json empty = get("/clock-alarms");
  for (const char* key : {"error", "alerts", "alarms", "sounds", "preview_running"}) EXPECT_TRUE(empty.contains(key)) << key;
  EXPECT_EQ(empty["alerts"], Json::parse(R"([{"id":"wake-7","text":"闹钟提醒","color":"#dc2626"}])"));
  EXPECT_EQ(get("/clock-alarm-current"), Json({{"id", "wake-7"}}));

  const Json saved = post("/clock-alarms", {{"action", "save"}, {"title", "喝水"}, {"date", "2999-01-02"}, {"time", "08:30"},
                                            {"repeat", "once"}, {"days", Json::array()}, {"lead_minutes", 10},
                                            {"sound", "alarm01"}, {"enabled", true}});
  EXPECT_EQ(saved["ok"], true);
  ASSERT_EQ(saved["alarms"].size(), empty["alarms"].size() + 1);
  const Json alarm = saved["alarms"].back();
  EXPECT_EQ(alarm["title"], "喝水");
  EXPECT_EQ(alarm["remind_at"], "2999-01-02T08:20:00");  // the lead comes off the time
  const Json daily = post("/clock-alarms", {{"action", "save"}, {"title", "吃药"}, {"time", "07:00"}, {"repeat", "daily"}});
  EXPECT_TRUE(daily["alarms"].back()["remind_at"].is_string());
  const Json past = post("/clock-alarms", {{"action", "save"}, {"title", "过期"}, {"date", "2000-01-01"}, {"time", "07:00"},
                                           {"repeat", "once"}});
  EXPECT_TRUE(past["alarms"].back()["remind_at"].is_null());
  const Json weekly_without_day = post("/clock-alarms", {{"action", "save"}, {"title", "周会"}, {"time", "07:00"},
                                                         {"repeat", "weekly"}, {"days", Json::array()}});
  EXPECT_TRUE(weekly_without_day["alarms"].back()["remind_at"].is_null());

  EXPECT_EQ(post("/clock-alarms", {{"action", "save"}, {"title", ""}})["ok"], false);
  EXPECT_EQ(post("/clock-alarms", {{"action", "explode"}})["ok"], false);

  const Json cancelled = post("/clock-alarms", {{"action", "cancel"}, {"id", alarm["id"]}});
  for (const auto& a : cancelled["alarms"]) EXPECT_NE(a["id"], alarm["id"]);

  // Acknowledged: the alert is gone from the answer itself, and the alarm rings no more.
  const Json acked = post("/clock-alarms", {{"action", "acknowledge"}, {"alert_id", "wake-7"}});
  EXPECT_EQ(acked["ok"], true);
  EXPECT_EQ(acked["alerts"], Json::array());
  EXPECT_EQ(get("/clock-alarm-current"), Json::object());
  std::ifstream acks(dir_ / "acknowledgements.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(acks, line));
  EXPECT_EQ(Json::parse(line)["alert_id"], "wake-7");
}

}  // namespace
}  // namespace quelto::tools::stand_in
