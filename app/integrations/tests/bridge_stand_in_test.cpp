// The alarm worker and the smart-home task against the stand-in assistant over real HTTP:
// the stand-in runs on a port of its own, the requests go through the bridge client, and the
// port is trusted as the application trusts it, by its listener's process id.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/integrations/alarm_confirmation.h"
#include "app/integrations/home_remote.h"
#include "base/unique_fd.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"
#include "winport/create_process.h"

namespace quelto::app::integrations {
namespace {

using model::RemoteButton;

std::uint16_t unused_loopback_port() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One stand-in assistant of the test, following `scenario` (rewritable while it runs).
class StandInBridge {
 public:
  explicit StandInBridge(const std::string& scenario) : port_(unused_loopback_port()) {
    write_scenario(scenario);
    auto started = winport::create_kept_process(winport::DetachedProcessRequest{
        .application = QUELTO_STAND_IN_ASSISTANT,
        .arguments = {},
        .working_directory = {},
        .creation_flags = winport::kCreateNoWindow,
        .null_standard_streams = true,
        .environment = {"QUELTO_STAND_IN_RECORD_DIR=" + scratch_.path().string(),
                        "QUELTO_TEST_BRIDGE_PORT=" + std::to_string(port_), "MIVORA_MANAGED_EXIT="}});
    EXPECT_TRUE(started);
    if (started) child_ = std::move(*started);
    EXPECT_TRUE(quelto::testing::eventually([this] { return serving(); }));
  }
  ~StandInBridge() {
    if (child_.valid()) ::kill(static_cast<pid_t>(child_.pid()), SIGKILL);
  }

  std::uint16_t port() const { return port_; }
  void write_scenario(const std::string& scenario) {
    std::ofstream(scratch_.path() / "scenario.json", std::ios::trunc) << scenario;
  }
  // The application's check: the port's one listener is our child.
  bool owned_by_child() const {
    const auto owner = assistant::bridge_port_owner(port_);
    return owner.kind == assistant::BridgePortOwner::Kind::single && owner.pid == child_.pid();
  }
  std::vector<std::string> acknowledgements() const { return file_lines(scratch_.path() / "acknowledgements.jsonl"); }
  std::vector<std::string> requests() const { return file_lines(scratch_.path() / "requests.jsonl"); }

 private:
  bool serving() const {
    for (const std::string& line : file_lines(scratch_.path() / "events.jsonl")) {
      if (line.find("\"serving\"") != std::string::npos) return true;
    }
    return false;
  }

  quelto::testing::ScratchDir scratch_;
  std::uint16_t port_;
  winport::KeptProcess child_;
};

TEST(BridgeStandInTest, ARingingAlarmTakesOnePressAndIsAcknowledgedOnce) {
  StandInBridge bridge(R"({"ringingAlarm":"wake-7"})");
  base::ManualClock clock;
  windows::AlarmConfirmationCache cache;
  std::vector<std::string> log;
  AlarmWorkerDeps deps{.automation_on = [] { return true; },
                       .request = {},
                       .trusted = [&] { return bridge.owned_by_child(); },
                       .origin = [] { return std::string("http://127.0.0.1:17931"); },
                       .log = [&](std::string line) { log.push_back(std::move(line)); },
                       .clock = &clock,
                       .cache = &cache,
                       .port = bridge.port()};
  AlarmWorkerState state;
  run_alarm_confirmation_cycle(deps, state);
  EXPECT_FALSE(windows::consume_alarm_press(cache, RemoteButton::up, true, true, clock.now()));
  EXPECT_TRUE(windows::consume_alarm_press(cache, RemoteButton::ok, true, true, clock.now()));
  EXPECT_TRUE(windows::consume_alarm_press(cache, RemoteButton::ok, true, true, clock.now()));
  EXPECT_TRUE(windows::consume_alarm_press(cache, RemoteButton::ok, false, true, clock.now()));
  run_alarm_confirmation_cycle(deps, state);
  run_alarm_confirmation_cycle(deps, state);
  EXPECT_EQ(bridge.acknowledgements(), (std::vector<std::string>{R"({"action":"acknowledge","alert_id":"wake-7"})"}));
  // Acknowledged: it no longer rings, so ok goes to its mappings.
  EXPECT_FALSE(windows::consume_alarm_press(cache, RemoteButton::ok, true, true, clock.now()));
  EXPECT_EQ(log, (std::vector<std::string>{"alarm_confirmation phase=poll result=ok",
                                           "alarm_confirmation phase=cache active=true",
                                           "alarm_confirmation action=acknowledge success=true"}));
  // Every request carried the front end's origin; the body of none went to the log.
  for (const std::string& line : bridge.requests()) {
    EXPECT_NE(line.find(R"(["Origin","http://127.0.0.1:17931"])"), std::string::npos) << line;
  }
}

TEST(BridgeStandInTest, PollFailuresFromTheStandInAreLoggedOnce) {
  StandInBridge bridge(R"({"endpoints":{"/clock-alarm-current":{"code":500}}})");
  base::ManualClock clock;
  windows::AlarmConfirmationCache cache;
  std::vector<std::string> log;
  AlarmWorkerDeps deps{.automation_on = [] { return true; },
                       .request = {},
                       .trusted = [&] { return bridge.owned_by_child(); },
                       .origin = {},
                       .log = [&](std::string line) { log.push_back(std::move(line)); },
                       .clock = &clock,
                       .cache = &cache,
                       .port = bridge.port()};
  AlarmWorkerState state;
  for (int i = 0; i < 3; ++i) run_alarm_confirmation_cycle(deps, state);
  bridge.write_scenario(R"({"endpoints":{"/clock-alarm-current":{"code":200,"body":"not json"}}})");
  run_alarm_confirmation_cycle(deps, state);
  bridge.write_scenario(R"({"endpoints":{"/clock-alarm-current":{"delayMs":1500}}})");
  run_alarm_confirmation_cycle(deps, state);
  EXPECT_EQ(log, (std::vector<std::string>{"alarm_confirmation phase=poll result=http_500",
                                           "alarm_confirmation phase=poll result=invalid_json",
                                           "alarm_confirmation phase=poll result=timeout"}));
}

TEST(BridgeStandInTest, EachSmartHomeReplyClassOfTheStandIn) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string message;
    bool completed;
  };
  const std::vector<Case> cases = {
      {"message", R"({"homeMessage":"客厅灯已打开"})", "客厅灯已打开", true},
      {"no message", R"({"endpoints":{"/home-remote":{"body":{}}}})", std::string(kHomePending), true},
      {"numeric message", R"({"endpoints":{"/home-remote":{"body":{"message":1}}}})", std::string(kHomePending), true},
      {"empty body", R"({"endpoints":{"/home-remote":{"body":""}}})", std::string(kHomeBadReply), false},
      {"forbidden", R"({"endpoints":{"/home-remote":{"code":403}}})", std::string(kHomeRefused), false},
  };
  StandInBridge bridge("{}");
  for (const Case& c : cases) {
    bridge.write_scenario(c.scenario);
    std::vector<std::string> events;
    std::vector<std::string> log;
    HomeRemoteDeps deps;
    deps.emit = [&](std::string_view m) { events.emplace_back(m); };
    deps.trusted = [&] { return bridge.owned_by_child(); };
    deps.log = [&](std::string line) { log.push_back(std::move(line)); };
    deps.port = bridge.port();
    std::atomic<bool> in_flight{true};
    run_home_remote_dispatch(deps, std::string(64, 'f'), in_flight);
    EXPECT_EQ(events, std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(log, (std::vector<std::string>{std::string("home_remote action=dispatch result=") +
                                             (c.completed ? "completed" : "failed")}))
        << c.name;
    EXPECT_FALSE(in_flight.load()) << c.name;
  }
  EXPECT_NE(bridge.requests().back().find(R"("body":"{\"id\":\")" + std::string(64, 'f') + R"(\"}")"),
            std::string::npos)
      << bridge.requests().back();
}

TEST(BridgeStandInTest, NoAssistantOnThePortMeansAnUnknownOutcome) {
  std::vector<std::string> events;
  HomeRemoteDeps deps;
  deps.emit = [&](std::string_view m) { events.emplace_back(m); };
  deps.trusted = [] { return true; };  // even a port believed trusted: nothing answers there
  deps.port = unused_loopback_port();
  std::atomic<bool> in_flight{true};
  run_home_remote_dispatch(deps, std::string(64, 'a'), in_flight);
  EXPECT_EQ(events, std::vector<std::string>{std::string(kHomeUnknown)});
}

}  // namespace
}  // namespace quelto::app::integrations
