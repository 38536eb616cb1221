// The alarm worker and the smart-home task against the stand-in assistant over real HTTP:
// the stand-in runs on a port of its own, the requests go through the bridge client, and the
// port is trusted as the application trusts it, by its listener's process id.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/integrations/alarm_confirmation.h"
#include "app/integrations/home_remote.h"
#include "base/scope_exit.h"
#include "base/unique_fd.h"
#include "test-support/child_process.h"
#include "test-support/eventually.h"
#include "test-support/free_port.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::integrations {
namespace {

using model::RemoteButton;

// Reads the file line by line without newlines. A file that does not exist yet yields an empty
// vector, so polling a record the child has not written just sees nothing.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One stand-in assistant of the test, following `scenario` (rewritable while it runs).
class StandInBridge {
 public:
  // The port is chosen before the spawn, and the scenario is written before the child starts, so
  // its first request already follows it. The child gets its record directory and port through the
  // environment, stdin from /dev/null and stderr into stderr.log. Construction then waits until
  // events.jsonl reports serving; both checks are EXPECTs, so a failed start is recorded and the
  // test's own checks fail later.
  explicit StandInBridge(const std::string& scenario) : port_(quelto::testing::free_loopback_port()) {
    write_scenario(scenario);
    child_ = quelto::testing::spawn_child(
        QUELTO_STAND_IN_ASSISTANT, {},
        quelto::testing::environment_with({"QUELTO_STAND_IN_RECORD_DIR=" + scratch_.path().string(),
                                           "QUELTO_TEST_BRIDGE_PORT=" + std::to_string(port_), "MIVORA_MANAGED_EXIT="}),
        "/dev/null", scratch_.path() / "stderr.log");
    EXPECT_GT(child_, 0);
    EXPECT_TRUE(quelto::testing::eventually([this] { return serving(); }));
  }
  // SIGKILL, then wait up to kPatience; the result is ignored so teardown itself never fails a
  // test.
  ~StandInBridge() { (void)quelto::testing::end_child(child_, SIGKILL, quelto::testing::kPatience); }
  // Each object owns one child and one scratch directory; a copy would end the same pid twice.
  StandInBridge(const StandInBridge&) = delete;
  StandInBridge& operator=(const StandInBridge&) = delete;

  std::uint16_t port() const { return port_; }
  // Truncates and rewrites the file while the child runs. The tests below rely on later requests
  // following the new content.
  void write_scenario(const std::string& scenario) {
    std::ofstream(scratch_.path() / "scenario.json", std::ios::trunc) << scenario;
  }
  // The application's check: the port's one listener is our child.
  // Admits a connection whose server end the stand-in holds, as the managed child's would be.
  assistant::BridgePeerCheck held_by_child() const {
    // The pid is captured by value, so the returned check does not refer back to this object. Each
    // connection is judged by connection_served_by against that pid.
    return [pid = static_cast<std::uint32_t>(child_)](const assistant::BridgeConnection& connection) {
      return assistant::connection_served_by(pid, connection);
    };
  }
  bool owned_by_child() const {
    // Trusted only when exactly one listener holds the port (Kind::single) and it is the child;
    // any other kind of result is false.
    const auto owner = assistant::bridge_port_owner(static_cast<std::uint32_t>(child_), port_);
    return owner.kind == assistant::BridgePortOwner::Kind::single && owner.pid == static_cast<std::uint32_t>(child_);
  }
  // The child appends one JSON line per acknowledgement it receives, and one per request to
  // requests.jsonl.
  std::vector<std::string> acknowledgements() const { return file_lines(scratch_.path() / "acknowledgements.jsonl"); }
  std::vector<std::string> requests() const { return file_lines(scratch_.path() / "requests.jsonl"); }

 private:
  bool serving() const {
    for (const std::string& line : file_lines(scratch_.path() / "events.jsonl")) {
      // The word is matched with its quotes, so only the JSON string "serving" counts, not the
      // bare word elsewhere in a line.
      if (line.find("\"serving\"") != std::string::npos) return true;
    }
    return false;
  }

  // Declared before port_ and child_, so the directory exists before the constructor body uses it,
  // and it is removed only after the destructor body has killed the child.
  quelto::testing::ScratchDir scratch_;
  std::uint16_t port_;
  // -1 until spawn_child returns.
  pid_t child_ = -1;
};

TEST(BridgeStandInTest, ARingingAlarmTakesOnePressAndIsAcknowledgedOnce) {
  // The scenario makes the child report alert wake-7 as ringing.
  StandInBridge bridge(R"({"ringingAlarm":"wake-7"})");
  base::ManualClock clock;
  windows::AlarmConfirmationCache cache;
  std::vector<std::string> log;
  AlarmWorkerDeps deps{.automation_on = [] { return true; },
                       .request = {},
                       .admit_peer = bridge.held_by_child(),
                       .trusted = [&] { return bridge.owned_by_child(); },
                       .origin = [] { return std::string("http://127.0.0.1:17931"); },
                       .log = [&](std::string line) { log.push_back(std::move(line)); },
                       .clock = &clock,
                       .cache = &cache,
                       .port = bridge.port()};
  AlarmWorkerState state;
  // The first cycle polls and marks the cache active, which gives the first two log lines.
  run_alarm_confirmation_cycle(deps, state);
  // Up is not consumed while the alarm rings. Ok is taken for each of the next three presses,
  // whatever the two flag arguments.
  EXPECT_FALSE(windows::consume_alarm_press(cache, RemoteButton::up, true, true, clock.now()));
  EXPECT_TRUE(windows::consume_alarm_press(cache, RemoteButton::ok, true, true, clock.now()));
  EXPECT_TRUE(windows::consume_alarm_press(cache, RemoteButton::ok, true, true, clock.now()));
  EXPECT_TRUE(windows::consume_alarm_press(cache, RemoteButton::ok, false, true, clock.now()));
  // The cycle after the presses sends the acknowledgement. The third cycle checks that it is not
  // sent again: exactly one acknowledgement line is recorded.
  run_alarm_confirmation_cycle(deps, state);
  run_alarm_confirmation_cycle(deps, state);
  EXPECT_EQ(bridge.acknowledgements(), (std::vector<std::string>{R"({"action":"acknowledge","alert_id":"wake-7"})"}));
  // Acknowledged: it no longer rings, so ok goes to its mappings.
  EXPECT_FALSE(windows::consume_alarm_press(cache, RemoteButton::ok, true, true, clock.now()));
  // Three cycles give only three lines, so repeat polls with an unchanged result add no line.
  EXPECT_EQ(log, (std::vector<std::string>{"alarm_confirmation phase=poll result=ok",
                                           "alarm_confirmation phase=cache active=true",
                                           "alarm_confirmation action=acknowledge success=true"}));
  // Every request carried the front end's origin; the body of none went to the log.
  for (const std::string& line : bridge.requests()) {
    // Each recorded request holds the Origin header pair with the origin the deps returned.
    EXPECT_NE(line.find(R"(["Origin","http://127.0.0.1:17931"])"), std::string::npos) << line;
  }
}

TEST(BridgeStandInTest, PollFailuresFromTheStandInAreLoggedOnce) {
  // Every poll of /clock-alarm-current gets a 500.
  StandInBridge bridge(R"({"endpoints":{"/clock-alarm-current":{"code":500}}})");
  base::ManualClock clock;
  windows::AlarmConfirmationCache cache;
  std::vector<std::string> log;
  AlarmWorkerDeps deps{.automation_on = [] { return true; },
                       .request = {},
                       .admit_peer = bridge.held_by_child(),
                       .trusted = [&] { return bridge.owned_by_child(); },
                       .origin = {},
                       .log = [&](std::string line) { log.push_back(std::move(line)); },
                       .clock = &clock,
                       .cache = &cache,
                       .port = bridge.port()};
  AlarmWorkerState state;
  // Three cycles with the same failure give one log line, so a failure is logged only when it
  // changes.
  for (int i = 0; i < 3; ++i) run_alarm_confirmation_cycle(deps, state);
  // A 200 with a body that is not JSON is a new result and gets its own line.
  bridge.write_scenario(R"({"endpoints":{"/clock-alarm-current":{"code":200,"body":"not json"}}})");
  run_alarm_confirmation_cycle(deps, state);
  // A reply delayed by 1500 ms is logged as a timeout, so the worker's poll limit is below 1500
  // ms.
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
  // A message passes through as-is. An empty object or a numeric message gives kHomePending yet
  // counts as completed. An empty body fails with kHomeBadReply, and a 403 fails with
  // kHomeRefused.
  const std::vector<Case> cases = {
      {"message", R"({"homeMessage":"客厅灯已打开"})", "客厅灯已打开", true},
      {"no message", R"({"endpoints":{"/home-remote":{"body":{}}}})", std::string(kHomePending), true},
      {"numeric message", R"({"endpoints":{"/home-remote":{"body":{"message":1}}}})", std::string(kHomePending), true},
      {"empty body", R"({"endpoints":{"/home-remote":{"body":""}}})", std::string(kHomeBadReply), false},
      {"forbidden", R"({"endpoints":{"/home-remote":{"code":403}}})", std::string(kHomeRefused), false},
  };
  // One child serves every case; only its scenario is rewritten between cases.
  StandInBridge bridge("{}");
  for (const Case& c : cases) {
    bridge.write_scenario(c.scenario);
    std::vector<std::string> events;
    std::vector<std::string> log;
    // request is left unset, so the dispatch goes over HTTP to the child, whose requests.jsonl
    // records it.
    HomeRemoteDeps deps;
    deps.emit = [&](std::string_view m) { events.emplace_back(m); };
    deps.trusted = [&] { return bridge.owned_by_child(); };
    deps.admit_peer = bridge.held_by_child();
    deps.log = [&](std::string line) { log.push_back(std::move(line)); };
    deps.port = bridge.port();
    // Starts true, as an accepted press leaves it, and each case checks that the dispatch clears
    // it.
    std::atomic<bool> in_flight{true};
    run_home_remote_dispatch(deps, std::string(64, 'f'), in_flight);
    EXPECT_EQ(events, std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(log, (std::vector<std::string>{std::string("home_remote action=dispatch result=") +
                                             (c.completed ? "completed" : "failed")}))
        << c.name;
    EXPECT_FALSE(in_flight.load()) << c.name;
  }
  // The body is recorded as a JSON string, so its inner quotes appear escaped: {"id":"<64 f>"}.
  EXPECT_NE(bridge.requests().back().find(R"("body":"{\"id\":\")" + std::string(64, 'f') + R"(\"}")"),
            std::string::npos)
      << bridge.requests().back();
}

TEST(BridgeStandInTest, NoAssistantOnThePortMeansAnUnknownOutcome) {
  std::vector<std::string> events;
  HomeRemoteDeps deps;
  deps.emit = [&](std::string_view m) { events.emplace_back(m); };
  // Trust is forced true to isolate the connection failure; nothing listens on the fresh port, so
  // the outcome is kHomeUnknown.
  deps.trusted = [] { return true; };  // even a port believed trusted: nothing answers there
  deps.port = quelto::testing::free_loopback_port();
  std::atomic<bool> in_flight{true};
  run_home_remote_dispatch(deps, std::string(64, 'a'), in_flight);
  EXPECT_EQ(events, std::vector<std::string>{std::string(kHomeUnknown)});
}


// The stand-in reads its port as the program under test does: a value that is no port is
// refused with a line saying so, rather than read as another port ("123x" as 123) or left
// for the default one, where the program would not look.
TEST(StandInPortTest, ABridgePortThatIsNoPortIsRefused) {
  // Trailing junk, zero, one past 65535, a leading space, a plus sign and a negative value must
  // all be refused, including those a lenient parser would accept.
  for (const char* value : {"123x", "0", "65536", " 8931", "+8931", "-1"}) {
    quelto::testing::ScratchDir scratch;
    const pid_t pid = quelto::testing::spawn_child(
        QUELTO_STAND_IN_ASSISTANT, {},
        quelto::testing::environment_with({"QUELTO_STAND_IN_RECORD_DIR=" + scratch.path().string(),
                                           std::string("QUELTO_TEST_BRIDGE_PORT=") + value}),
        "/dev/null", scratch.path() / "stderr.log");
    ASSERT_GT(pid, 0);
    // reap_within yields the exit status, or nothing if the child has not exited within kPatience.
    // In that case the child is killed so it does not linger, and the expectation fails.
    const auto status = quelto::testing::reap_within(pid, quelto::testing::kPatience);
    if (!status) (void)quelto::testing::end_child(pid, SIGKILL, quelto::testing::kPatience);
    // Exit code 2, exactly one stderr line quoting the value, and an empty events.jsonl because it
    // never started serving.
    EXPECT_EQ(status, 2) << value;
    EXPECT_EQ(quelto::testing::read_file(scratch.path() / "stderr.log"),
              "stand-in assistant: QUELTO_TEST_BRIDGE_PORT=\"" + std::string(value) + "\" is not a port (1-65535)\n");
    EXPECT_EQ(quelto::testing::read_file(scratch.path() / "events.jsonl"), "") << value;
  }
}

// A stand-in a test started must not outlive the test however the test ends (an abort, a
// SIGKILL): left running, it holds its port and the next run meets a foreign listener. Here
// the starter is a helper process, killed once the stand-in serves.
TEST(StandInLifetimeTest, AStandInEndsWithTheProcessThatStartedIt) {
  quelto::testing::ScratchDir scratch;
  const std::uint16_t port = quelto::testing::free_loopback_port();
  ASSERT_NE(port, 0);
  // The orphaned stand-in comes back to this process, which can then wait for its end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The subreaper flag is undone however the test leaves, including an ASSERT returning early.
  base::ScopeExit not_reaper([] { (void)::prctl(PR_SET_CHILD_SUBREAPER, 0); });
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  base::UniqueFd report_read(report[0]);
  base::UniqueFd report_write(report[1]);
  std::vector<std::string> env = quelto::testing::environment_with(
      {"QUELTO_STAND_IN_RECORD_DIR=" + scratch.path().string(), "QUELTO_TEST_BRIDGE_PORT=" + std::to_string(port),
       "MIVORA_MANAGED_EXIT="});

  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    const pid_t started = quelto::testing::spawn_child(QUELTO_STAND_IN_ASSISTANT, {}, std::move(env), "/dev/null",
                                                       scratch.path() / "stderr.log");
    (void)!::write(report_write.get(), &started, sizeof started);
    for (;;) ::pause();
  }
  // The parent closes its write end, so the helper's copy is the only one.
  report_write.reset();
  pid_t stand_in = -1;
  pollfd ready{.fd = report_read.get(), .events = POLLIN, .revents = 0};
  // Waits at most kPatience for the pid, then requires a read of exactly sizeof(pid_t) bytes.
  const bool reported = ::poll(&ready, 1, static_cast<int>(quelto::testing::kPatience.count())) == 1 &&
                        ::read(report_read.get(), &stand_in, sizeof stand_in) == sizeof stand_in;
  // Readiness is checked only for a reported, positive pid, so a failed report skips the wait.
  const bool served = reported && stand_in > 0 && quelto::testing::eventually([&] {
    return quelto::testing::read_file(scratch.path() / "events.jsonl").find("\"serving\"") != std::string::npos;
  });

  // The helper is killed before the ASSERTs below, so an early return never leaves it running. Its
  // status is expected as 128 + SIGKILL (137 on Linux).
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  EXPECT_EQ(quelto::testing::reap_within(helper, quelto::testing::kPatience), 128 + SIGKILL);
  ASSERT_TRUE(reported);
  ASSERT_GT(stand_in, 0);
  EXPECT_TRUE(served);
  const auto ended = quelto::testing::reap_within(stand_in, quelto::testing::kPatience);
  if (!ended) (void)quelto::testing::end_child(stand_in, SIGKILL, quelto::testing::kPatience);
  EXPECT_EQ(ended, 128 + SIGKILL) << "the stand-in outlived its starter";
}

}  // namespace
}  // namespace quelto::app::integrations
