/*
 * Tests the alarm-confirmation worker against a scripted bridge. Each run_alarm_confirmation_cycle
 * polls /clock-alarm-current and fills the shared AlarmConfirmationCache. It posts an
 * acknowledgement to /clock-alarms once consume_alarm_press has taken an ok press. AlarmFixture
 * wires AlarmWorkerDeps to the test's manual clock, bridge, flags and log vector, so each test
 * alternates cycle() and press() and then checks the recorded requests and log lines.
 */
#include "app/integrations/alarm_confirmation.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/clock.h"

namespace quelto::app::integrations {
namespace {

using assistant::BridgeFailure;
using assistant::BridgeReply;
using assistant::BridgeRequest;
using model::RemoteButton;
using namespace std::chrono_literals;

// A bridge of the test: answers each poll with the next scripted reply (the last repeats)
// and records every request.
struct AlarmBridge {
  using Answer = base::Expected<BridgeReply, BridgeFailure>;
  // Each poll takes the front answer and pops it only while more than one remains, so the last
  // answer repeats for every later poll.
  std::deque<Answer> polls;
  // Every request to /clock-alarms gets this answer; the default is a 200 with an empty body.
  Answer ack = BridgeReply{.status = 200, .body = {}};
  struct Seen {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::optional<std::string> origin;
    std::chrono::milliseconds timeout;
  };
  std::vector<Seen> seen;

  Answer operator()(const BridgeRequest& r) {
    seen.push_back({std::string(r.method), std::string(r.path), r.body, r.origin, r.timeout});
    // Acknowledgements are told apart from polls only by their path.
    if (r.path == "/clock-alarms") return ack;
    Answer a = polls.front();
    if (polls.size() > 1) polls.pop_front();
    return a;
  }
  std::size_t acks() const {
    // The number of acknowledgement requests among all requests seen.
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.path == "/clock-alarms"; }));
  }
};

AlarmBridge::Answer alarm_reply(long status, std::string body) { return BridgeReply{.status = status, .body = std::move(body)}; }
AlarmBridge::Answer alarm_transport_failure(bool timed_out) {
  // The timed_out flag decides the logged poll result: "timeout" when set, "transport_error"
  // otherwise.
  return base::fail(BridgeFailure{BridgeFailure::Kind::transport, "refused", timed_out});
}

struct AlarmFixture {
  base::ManualClock clock;
  windows::AlarmConfirmationCache cache;
  AlarmBridge bridge;
  bool automation = true;
  bool trusted = true;
  std::vector<std::string> log;
  AlarmWorkerState state;
  // The lambdas capture this, so a fixture must stay where it was built; a copy would still point
  // at the original's members.
  AlarmWorkerDeps deps{
      .automation_on = [this] { return automation; },
      .request = [this](const BridgeRequest& r) { return bridge(r); },
      .trusted = [this] { return trusted; },
      .origin = [] { return std::string("http://127.0.0.1:17931"); },
      .log = [this](std::string line) { log.push_back(std::move(line)); },
      .clock = &clock,
      .cache = &cache,
      .port = 8931,
  };

  void cycle() { run_alarm_confirmation_cycle(deps, state); }
  // Returns whether the cache swallowed the key event instead of passing it on to the key's
  // mappings.
  bool press(RemoteButton b, bool down) { return windows::consume_alarm_press(cache, b, down, true, clock.now()); }
};

TEST(AlarmConfirmationTest, AckBodyIsCompactWithActionFirst) {
  EXPECT_EQ(alarm_ack_body("a-1"), R"({"action":"acknowledge","alert_id":"a-1"})");
  // The order is action, then alert_id, with no spaces, and an empty id is kept as an empty
  // string.
  EXPECT_EQ(alarm_ack_body(""), R"({"action":"acknowledge","alert_id":""})");
}

TEST(AlarmConfirmationTest, OnePressConfirmsOnceAndItsRepeatsAndReleaseAreSwallowed) {
  AlarmFixture f;
  f.bridge.polls = {alarm_reply(200, R"({"id":"wake-7"})")};
  f.cycle();
  EXPECT_FALSE(f.press(RemoteButton::menu, true));  // another key is not affected
  EXPECT_TRUE(f.press(RemoteButton::ok, true));
  // Auto-repeat, the release and a second press of the same alarm are all swallowed, but only one
  // acknowledgement follows.
  EXPECT_TRUE(f.press(RemoteButton::ok, true));  // auto-repeat
  EXPECT_TRUE(f.press(RemoteButton::ok, false));
  EXPECT_TRUE(f.press(RemoteButton::ok, true));   // a second press before the worker's cycle
  EXPECT_TRUE(f.press(RemoteButton::ok, false));
  f.bridge.polls = {alarm_reply(200, "{}")};
  f.cycle();
  ASSERT_EQ(f.bridge.acks(), 1u);
  // seen[0] is the first cycle's poll and seen[1] the acknowledgement, sent with a 1000 ms
  // timeout.
  const auto& ack = f.bridge.seen[1];
  EXPECT_EQ(ack.method, "POST");
  EXPECT_EQ(ack.body, R"({"action":"acknowledge","alert_id":"wake-7"})");
  EXPECT_EQ(ack.origin, "http://127.0.0.1:17931");
  EXPECT_EQ(ack.timeout, 1000ms);
  EXPECT_EQ(f.bridge.seen[2].path, "/clock-alarm-current");  // the ack comes before the poll
  EXPECT_EQ(f.log, (std::vector<std::string>{"alarm_confirmation phase=poll result=ok",
                                             "alarm_confirmation phase=cache active=true",
                                             "alarm_confirmation action=acknowledge success=true"}));
  // Nothing rings now: ok goes to its mappings again.
  EXPECT_FALSE(f.press(RemoteButton::ok, true));
  // An alarm that stops ringing unconfirmed is logged as gone.
  f.bridge.polls = {alarm_reply(200, R"({"id":"b"})"), alarm_reply(200, R"({"id":"c"})"), alarm_reply(200, "{}")};
  f.log.clear();
  f.cycle();
  f.cycle();
  f.cycle();
  EXPECT_EQ(f.log, (std::vector<std::string>{"alarm_confirmation phase=cache active=true",
                                             "alarm_confirmation phase=cache active=false"}));
}

TEST(AlarmConfirmationTest, AStaleReportDoesNotConsumeAPress) {
  AlarmFixture f;
  f.bridge.polls = {alarm_reply(200, R"({"id":"a"})")};
  f.cycle();
  // 1999 ms after the poll, the report still counts and the press is consumed.
  f.clock.advance(1999ms);
  EXPECT_TRUE(f.press(RemoteButton::ok, true));
  EXPECT_TRUE(f.press(RemoteButton::ok, false));
  f.cycle();  // acknowledges, and the bridge still reports the alarm
  // Two seconds after the second cycle's poll, that report is stale, so the press passes through
  // even though the bridge still reports the alarm.
  f.clock.advance(2s);
  EXPECT_FALSE(f.press(RemoteButton::ok, true));
  EXPECT_EQ(f.bridge.acks(), 1u);
}

TEST(AlarmConfirmationTest, PollResultsAreLoggedOnlyWhenTheyChange) {
  struct Case {
    const char* name;
    AlarmBridge::Answer answer;
    std::string result;
    bool ringing;
  };
  // Only a 200 reply whose id is a string rings, even an empty one. A numeric id or an empty
  // object parses as ok but does not ring, and failures and oversize replies never ring.
  const std::vector<Case> cases = {
      {"refused", alarm_transport_failure(false), "transport_error", false},
      {"time limit", alarm_transport_failure(true), "timeout", false},
      {"server error", alarm_reply(500, R"({"id":"x"})"), "http_500", false},
      {"not found", alarm_reply(404, ""), "http_404", false},
      {"empty body", alarm_reply(200, ""), "invalid_json", false},
      {"not json", alarm_reply(200, "{id:"), "invalid_json", false},
      {"numeric id", alarm_reply(200, R"({"id":7})"), "ok", false},
      {"empty object", alarm_reply(200, "{}"), "ok", false},
      {"empty id", alarm_reply(200, R"({"id":""})"), "ok", true},
      {"oversize", base::fail(BridgeFailure{BridgeFailure::Kind::oversize, "big", false}), "invalid_json", false},
  };
  for (const Case& c : cases) {
    AlarmFixture f;
    f.bridge.polls = {c.answer};
    // Ten identical cycles must produce exactly one poll log line, because lines are written only
    // on a change.
    for (int i = 0; i < 10; ++i) f.cycle();
    const auto polls = std::count(f.log.begin(), f.log.end(), "alarm_confirmation phase=poll result=" + c.result);
    EXPECT_EQ(polls, 1) << c.name;
    EXPECT_EQ(f.press(RemoteButton::ok, true), c.ringing) << c.name;
  }
}

TEST(AlarmConfirmationTest, AnEmptyIdIsAcknowledgedAsSuch) {
  AlarmFixture f;
  f.bridge.polls = {alarm_reply(200, R"({"id":""})")};
  f.cycle();
  EXPECT_TRUE(f.press(RemoteButton::ok, true));
  f.cycle();
  ASSERT_EQ(f.bridge.acks(), 1u);
  EXPECT_EQ(f.bridge.seen[1].body, R"({"action":"acknowledge","alert_id":""})");
}

TEST(AlarmConfirmationTest, SwitchingAutomationOffDropsAWaitingConfirmationUnsent) {
  AlarmFixture f;
  f.bridge.polls = {alarm_reply(200, R"({"id":"a"})")};
  f.cycle();
  EXPECT_TRUE(f.press(RemoteButton::ok, true));
  f.automation = false;
  // With automation off, the cycle sends neither the waiting acknowledgement nor a poll.
  f.cycle();
  EXPECT_EQ(f.bridge.seen.size(), 1u);  // no acknowledgement, no poll
  EXPECT_FALSE(f.press(RemoteButton::ok, false) && f.press(RemoteButton::ok, true));
  // The cache's fields are read under its own mutex, as the worker reads them.
  std::lock_guard lock(f.cache.m);
  EXPECT_FALSE(f.cache.pending);
  EXPECT_FALSE(f.cache.taken);
}

TEST(AlarmConfirmationTest, AFailedAcknowledgementIsNotRetried) {
  AlarmFixture f;
  f.bridge.polls = {alarm_reply(200, R"({"id":"a"})")};
  // The acknowledgement gets a 503, and the worker must neither repeat it nor hide the failure.
  f.bridge.ack = alarm_reply(503, "");
  f.cycle();
  EXPECT_TRUE(f.press(RemoteButton::ok, true));
  f.cycle();
  f.cycle();
  // Two cycles after the press there is still only one acknowledgement request.
  EXPECT_EQ(f.bridge.acks(), 1u);
  EXPECT_NE(std::find(f.log.begin(), f.log.end(), "alarm_confirmation action=acknowledge success=false"), f.log.end());
}

// The bridge port is trusted only while the managed child owns it: a foreign listener's
// ringing report counts as a bridge not reached, and a confirmation is never sent to it.
TEST(AlarmConfirmationTest, AForeignListenerNeitherRingsNorHearsAcknowledgements) {
  AlarmFixture f;
  f.trusted = false;
  f.bridge.polls = {alarm_reply(200, R"({"id":"a"})")};
  f.cycle();
  // A ringing report from an untrusted port is logged as a transport error and does not ring.
  EXPECT_EQ(f.log, (std::vector<std::string>{"alarm_confirmation phase=poll result=transport_error"}));
  EXPECT_FALSE(f.press(RemoteButton::ok, true));

  f.trusted = true;
  f.cycle();
  EXPECT_TRUE(f.press(RemoteButton::ok, true));
  f.trusted = false;  // the child went away before the worker took the confirmation
  // A press taken while trusted but processed after trust is lost sends nothing and is logged as a
  // failed acknowledgement.
  f.cycle();
  EXPECT_EQ(f.bridge.acks(), 0u);
  EXPECT_NE(std::find(f.log.begin(), f.log.end(), "alarm_confirmation action=acknowledge success=false"), f.log.end());
}

}  // namespace
}  // namespace quelto::app::integrations
