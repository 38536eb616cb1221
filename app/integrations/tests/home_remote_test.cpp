/*
 * Tests dispatch_home_remote_key against a HomeFixture of fake dependencies. The fixture records
 * every emitted event, log line, sent request and body, keeps spawned tasks instead of running
 * them, and answers each request with a reply the test chooses. press() decides acceptance
 * synchronously, and only an accepted press queues a task. A second press is refused with
 * kHomeInFlight until run_tasks() has run the queued task. That run sends one POST, emits the
 * outcome, logs one line and clears the shared in_flight flag.
 */
#include "app/integrations/home_remote.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quelto::app::integrations {
namespace {

using assistant::BridgeFailure;
using assistant::BridgeReply;
using assistant::BridgeRequest;
using model::ConnectionPhase;
using model::RemoteModel;

// A 64-character home id; the tests expect it back as the id field of the request body.
const std::string kHomeId(64, 'a');

struct HomeFixture {
  model::ConnectionSnapshot snapshot;
  std::vector<std::string> events;
  std::vector<std::string> log;
  std::vector<BridgeRequest> sent;
  std::vector<std::string> bodies;
  // The default reply is a 200 whose message the dispatch emits as-is.
  base::Expected<BridgeReply, BridgeFailure> answer = BridgeReply{.status = 200, .body = R"({"message":"客厅灯已打开"})"};
  bool trusted = true;
  // Holding tasks lets a test press again while the first dispatch has not run yet.
  std::vector<std::function<void()>> tasks;  // started, not yet run
  // Tests read this flag after the task has run to check that every outcome clears it.
  std::shared_ptr<std::atomic<bool>> in_flight = std::make_shared<std::atomic<bool>>(false);
  HomeRemoteDeps deps;

  HomeFixture() {
    snapshot.remote_model = RemoteModel::rc001;
    snapshot.phase = ConnectionPhase::ready;
    deps.snapshot = [this] { return snapshot; };
    deps.emit = [this](std::string_view m) { events.emplace_back(m); };
    // Returning true reports the task as started, so the press is accepted.
    deps.spawn = [this](std::function<void()> task) {
      tasks.push_back(std::move(task));
      return true;
    };
    deps.request = [this](const BridgeRequest& r) {
      sent.push_back(r);
      bodies.push_back(r.body.value_or(""));
      return answer;
    };
    deps.trusted = [this] { return trusted; };
    deps.origin = [] { return std::string("http://127.0.0.1:17931"); };
    deps.log = [this](std::string line) { log.push_back(std::move(line)); };
  }
  MessageResult<void> press() { return dispatch_home_remote_key(deps, kHomeId, in_flight); }
  void run_tasks() {
    // Moving the tasks out first means a task that spawns again adds to a fresh vector instead of
    // the one being iterated; clear() leaves the moved-from member empty.
    auto pending = std::move(tasks);
    tasks.clear();
    for (auto& t : pending) t();
  }
};

// Only rc001 and rc003 in the ready phase are accepted. g10, an unknown model, or the streaming,
// draining and reconnecting phases give kHomeNotReady.
TEST(HomeRemoteTest, OnlyAReadyXiaomiRemoteTakesThePress) {
  struct Case {
    RemoteModel model;
    ConnectionPhase phase;
    bool accepted;
  };
  const Case cases[] = {
      {RemoteModel::rc001, ConnectionPhase::ready, true},      {RemoteModel::rc003, ConnectionPhase::ready, true},
      {RemoteModel::g10, ConnectionPhase::ready, false},       {RemoteModel::rc003, ConnectionPhase::streaming, false},
      {RemoteModel::rc001, ConnectionPhase::draining, false},  {RemoteModel::unknown, ConnectionPhase::ready, false},
      {RemoteModel::rc001, ConnectionPhase::reconnecting, false},
  };
  for (const Case& c : cases) {
    HomeFixture f;
    f.snapshot.remote_model = c.model;
    f.snapshot.phase = c.phase;
    auto pressed = f.press();
    EXPECT_EQ(pressed.has_value(), c.accepted) << model::debug_name(c.model);
    if (!c.accepted) {
      EXPECT_EQ(pressed.error(), kHomeNotReady);
      EXPECT_TRUE(f.events.empty());  // a refusal sends nothing and announces nothing
      EXPECT_TRUE(f.tasks.empty());
      EXPECT_FALSE(f.in_flight->load());
    }
  }
}

TEST(HomeRemoteTest, ASecondPressWaitsUntilTheFirstIsAnnounced) {
  HomeFixture f;
  ASSERT_TRUE(f.press());
  auto second = f.press();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kHomeInFlight);
  EXPECT_EQ(f.tasks.size(), 1u);
  f.run_tasks();
  // The first event is the sending announcement, emitted by the queued task or before it; the
  // second is the reply's message.
  EXPECT_EQ(f.events, (std::vector<std::string>{"正在发送家居指令", "客厅灯已打开"}));
  EXPECT_EQ(f.log, (std::vector<std::string>{"home_remote action=dispatch result=completed"}));
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].method, "POST");
  EXPECT_EQ(f.sent[0].path, "/home-remote");
  EXPECT_EQ(f.bodies[0], R"({"id":")" + kHomeId + R"("})");
  EXPECT_EQ(f.sent[0].origin, "http://127.0.0.1:17931");
  // The request is a POST to /home-remote with body {"id":"<id>"}, the deps' origin and a 45 s
  // limit.
  EXPECT_EQ(f.sent[0].timeout, std::chrono::seconds(45));
  // Only over a connection whose server end the managed child holds.
  const auto* check = f.sent[0].admit_peer.target<bool (*)(const assistant::BridgeConnection&)>();
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(*check, &assistant::admit_managed_child);
  // After the outcome is announced the flag is clear, so a new press is taken.
  EXPECT_TRUE(f.press());  // accepted again after the outcome
}

TEST(HomeRemoteTest, EveryReplyClassEndsWithOneLineOneEventAndTheFlagCleared) {
  struct Case {
    const char* name;
    base::Expected<BridgeReply, BridgeFailure> answer;
    std::string message;
    bool completed;
  };
  // An empty message is emitted as "" and counts as completed. A missing or non-string message,
  // even with status 204, gives kHomePending and still completes. An empty body fails with
  // kHomeBadReply, and a 403 fails with kHomeRefused whatever its body. Transport failures, with
  // or without a timeout, give kHomeUnknown; a client failure gives kHomeClientFailed.
  const std::vector<Case> cases = {
      {"message", BridgeReply{200, R"({"message":"好的"})"}, "好的", true},
      {"empty message", BridgeReply{200, R"({"message":""})"}, "", true},
      {"no message", BridgeReply{204, "{}"}, std::string(kHomePending), true},
      {"numeric message", BridgeReply{200, R"({"message":3})"}, std::string(kHomePending), true},
      {"empty body", BridgeReply{200, ""}, std::string(kHomeBadReply), false},
      {"forbidden", BridgeReply{403, R"({"message":"x"})"}, std::string(kHomeRefused), false},
      {"refused", base::fail(BridgeFailure{BridgeFailure::Kind::transport, "refused", false}),
       std::string(kHomeUnknown), false},
      {"time limit", base::fail(BridgeFailure{BridgeFailure::Kind::transport, "timeout", true}),
       std::string(kHomeUnknown), false},
      {"no client", base::fail(BridgeFailure{BridgeFailure::Kind::client, "init", false}),
       std::string(kHomeClientFailed), false},
  };
  for (const Case& c : cases) {
    HomeFixture f;
    f.answer = c.answer;
    ASSERT_TRUE(f.press()) << c.name;
    f.run_tasks();
    EXPECT_EQ(f.events, (std::vector<std::string>{"正在发送家居指令", c.message})) << c.name;
    EXPECT_EQ(f.log, (std::vector<std::string>{std::string("home_remote action=dispatch result=") +
                                               (c.completed ? "completed" : "failed")}))
        << c.name;
    EXPECT_FALSE(f.in_flight->load()) << c.name;
    EXPECT_EQ(f.sent.size(), 1u) << c.name;  // never retried
  }
}

TEST(HomeRemoteTest, AForeignListenerOnTheBridgePortHearsNothing) {
  HomeFixture f;
  // When the port's owner is not trusted, no request is sent, yet the press still ends in one
  // event, one failed line and a cleared flag.
  f.trusted = false;
  ASSERT_TRUE(f.press());
  f.run_tasks();
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.events.back(), kHomeUnknown);
  EXPECT_EQ(f.log, (std::vector<std::string>{"home_remote action=dispatch result=failed"}));
  EXPECT_FALSE(f.in_flight->load());
}

}  // namespace
}  // namespace quelto::app::integrations
