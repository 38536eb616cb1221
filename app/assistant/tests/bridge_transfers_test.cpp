// The bridge relay's transfer loop against a bridge that never answers: what a full loop
// refuses, which transfers a page's end takes with it, what the loop's own end does to those
// still under way, and a transfer's time limit.

#include "app/assistant/bridge_transfers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/assistant/tests/fake_bridge.h"
#include "test-support/eventually.h"

namespace quelto::app::assistant {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBridge;
using fakes::FakeReply;
using quelto::testing::eventually;
using Outcome = BridgeTransferLoop::Outcome;
using Kind = BridgeFailure::Kind;
using Clock = std::chrono::steady_clock;

// Takes the connection and the request, and never answers.
FakeReply silence() { return FakeReply{.bytes = "", .keep_open = true}; }

BridgeRequest request_to(const FakeBridge& bridge, std::string path, std::chrono::milliseconds timeout = 10min) {
  return BridgeRequest{.method = "GET",
                       .path = std::move(path),
                       .timeout = timeout,
                       .port = bridge.port(),
                       .admit_peer = admit_any_peer};
}

// Every transfer's outcome by the name the test gave it; called on the loop's thread.
class Outcomes {
 public:
  BridgeTransferLoop::Done done(std::string name) {
    return [this, name = std::move(name)](Outcome outcome) {
      std::lock_guard lock(m_);
      const bool first = got_.emplace(name, std::move(outcome)).second;
      EXPECT_TRUE(first) << name << " was answered twice";
    };
  }
  bool has(const std::string& name) const {
    std::lock_guard lock(m_);
    return got_.contains(name);
  }
  std::optional<Outcome> of(const std::string& name) const {
    std::lock_guard lock(m_);
    const auto it = got_.find(name);
    if (it == got_.end()) return std::nullopt;
    return it->second;
  }
  // The failure kind each named transfer ended with ("ok" for a reply, "-" while under way).
  std::string kinds(const std::vector<std::string>& names) const {
    std::string out;
    for (const std::string& name : names) {
      const std::optional<Outcome> o = of(name);
      if (!out.empty()) out += ' ';
      out += name + '=';
      if (!o) {
        out += '-';
      } else if (*o) {
        out += "ok";
      } else {
        switch (o->error().kind) {
          case Kind::client: out += "client"; break;
          case Kind::transport: out += o->error().timed_out ? "timed_out" : "transport"; break;
          case Kind::oversize: out += "oversize"; break;
          case Kind::refused: out += "refused"; break;
          case Kind::cancelled: out += "cancelled"; break;
        }
      }
    }
    return out;
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, Outcome> got_;
};

// The requests the bridge has received, by path.
std::vector<std::string> paths_at(const FakeBridge& bridge) {
  std::vector<std::string> paths;
  for (const std::string& r : bridge.requests()) {
    const auto start = r.find(' ') + 1;
    paths.push_back(r.substr(start, r.find(' ', start) - start));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(BridgeTransferLoop, AFullLoopRefusesAndStartsNothingUntilATransferEnds) {
  FakeBridge bridge(silence());
  Outcomes outcomes;
  BridgeTransferLoop loop(2);
  ASSERT_EQ(loop.start(request_to(bridge, "/a"), "main", Clock::now(), outcomes.done("a")), BridgeTransferLoop::Start::started);
  ASSERT_EQ(loop.start(request_to(bridge, "/b"), "main", Clock::now(), outcomes.done("b")), BridgeTransferLoop::Start::started);
  EXPECT_EQ(loop.start(request_to(bridge, "/c"), "main", Clock::now(), outcomes.done("c")), BridgeTransferLoop::Start::full);
  EXPECT_EQ(loop.under_way(), 2u);
  ASSERT_TRUE(eventually([&] { return bridge.requests().size() >= 2; }));

  // Both ended by their window's end: there is room for two more, and only two.
  loop.cancel_group("main", std::chrono::steady_clock::now());
  ASSERT_TRUE(eventually([&] { return outcomes.has("a") && outcomes.has("b"); }));
  EXPECT_EQ(loop.under_way(), 0u);
  ASSERT_EQ(loop.start(request_to(bridge, "/d"), "main", Clock::now(), outcomes.done("d")), BridgeTransferLoop::Start::started);
  ASSERT_EQ(loop.start(request_to(bridge, "/e"), "main", Clock::now(), outcomes.done("e")), BridgeTransferLoop::Start::started);
  EXPECT_EQ(loop.start(request_to(bridge, "/f"), "main", Clock::now(), outcomes.done("f")), BridgeTransferLoop::Start::full);
  ASSERT_TRUE(eventually([&] { return bridge.requests().size() >= 4; }));
  // The refused ones never went out, and were never answered: the caller answers them.
  EXPECT_EQ(paths_at(bridge), (std::vector<std::string>{"/a", "/b", "/d", "/e"}));
  EXPECT_EQ(outcomes.kinds({"a", "b", "c", "d", "e", "f"}), "a=cancelled b=cancelled c=- d=- e=- f=-");
}

TEST(BridgeTransferLoop, APagesEndTakesOnlyItsWindowsEarlierTransfers) {
  FakeBridge bridge(silence());
  Outcomes outcomes;
  BridgeTransferLoop loop;
  for (const char* name : {"main-1", "main-2"}) {
    ASSERT_EQ(loop.start(request_to(bridge, std::string("/") + name), "main", Clock::now(), outcomes.done(name)),
              BridgeTransferLoop::Start::started);
  }
  ASSERT_EQ(loop.start(request_to(bridge, "/capsule"), "ai-capsule", Clock::now(), outcomes.done("capsule")),
            BridgeTransferLoop::Start::started);
  // The page was replaced here: what its window starts from now on is the new page's.
  const auto reloaded = std::chrono::steady_clock::now();
  ASSERT_EQ(loop.start(request_to(bridge, "/main-3"), "main", Clock::now(), outcomes.done("main-3")),
            BridgeTransferLoop::Start::started);
  ASSERT_TRUE(eventually([&] { return bridge.requests().size() == 4; }));

  loop.cancel_group("main", reloaded);
  ASSERT_TRUE(eventually([&] { return outcomes.has("main-1") && outcomes.has("main-2"); }));
  // One turn ends every transfer a cancellation takes, and counts them before any is
  // answered: another taken with these would already be missing from the count.
  EXPECT_EQ(loop.under_way(), 2u);
  EXPECT_EQ(outcomes.kinds({"main-1", "main-2", "main-3", "capsule"}),
            "main-1=cancelled main-2=cancelled main-3=- capsule=-");

  // A window without transfers, or an instant before them all, ends nothing.
  loop.cancel_group("capture", std::chrono::steady_clock::now());
  loop.cancel_group("main", reloaded);
  FakeBridge answering;
  ASSERT_EQ(loop.start(request_to(answering, "/later"), "capture", Clock::now(), outcomes.done("later")),
            BridgeTransferLoop::Start::started);
  ASSERT_TRUE(eventually([&] { return outcomes.has("later"); }));
  EXPECT_EQ(outcomes.kinds({"main-3", "capsule", "later"}), "main-3=- capsule=- later=ok");
  EXPECT_EQ(loop.under_way(), 2u);
}

// A call stamped when it arrived, which reaches the loop only after its window's end was
// taken (it waited for the runtime, or was being made ready): it is ended all the same and
// never sent, while a call that arrived after that end runs.
TEST(BridgeTransferLoop, AWindowsEndReachesACallStillOnItsWay) {
  FakeBridge bridge(silence());
  Outcomes outcomes;
  BridgeTransferLoop loop;
  const auto arrived = Clock::now();
  ASSERT_EQ(loop.start(request_to(bridge, "/running"), "main", arrived, outcomes.done("running")),
            BridgeTransferLoop::Start::started);
  ASSERT_TRUE(eventually([&] { return bridge.requests().size() == 1; }));
  // The page is replaced; the loop has taken that (the running call has ended).
  loop.cancel_group("main", Clock::now());
  ASSERT_TRUE(eventually([&] { return outcomes.has("running"); }));

  ASSERT_EQ(loop.start(request_to(bridge, "/late"), "main", arrived, outcomes.done("late")),
            BridgeTransferLoop::Start::started);
  ASSERT_EQ(loop.start(request_to(bridge, "/new"), "main", Clock::now(), outcomes.done("new")),
            BridgeTransferLoop::Start::started);
  ASSERT_TRUE(eventually([&] { return outcomes.has("late") && bridge.requests().size() == 2; }));
  EXPECT_EQ(outcomes.kinds({"running", "late", "new"}), "running=cancelled late=cancelled new=-");
  EXPECT_EQ(paths_at(bridge), (std::vector<std::string>{"/new", "/running"}));
  EXPECT_EQ(loop.under_way(), 1u);
}

// An answered call leaves the loop: a later end of its window finds nothing of it, so the
// count of calls under way stays true and the cap holds.
TEST(BridgeTransferLoop, AnAnsweredCallLeavesNothingForALaterEnd) {
  FakeBridge silent(silence());
  FakeBridge answering;
  Outcomes outcomes;
  BridgeTransferLoop loop(3);
  ASSERT_EQ(loop.start(request_to(answering, "/answered"), "main", Clock::now(), outcomes.done("answered")),
            BridgeTransferLoop::Start::started);
  ASSERT_TRUE(eventually([&] { return outcomes.has("answered"); }));
  EXPECT_EQ(loop.under_way(), 0u);

  const auto reloaded = Clock::now();
  for (const char* name : {"b", "c"}) {
    ASSERT_EQ(loop.start(request_to(silent, std::string("/") + name), "main", Clock::now(), outcomes.done(name)),
              BridgeTransferLoop::Start::started);
  }
  ASSERT_TRUE(eventually([&] { return silent.requests().size() == 2; }));
  // The answered call's page is gone; the loop takes that no later than the next call, whose
  // answer is seen once it has.
  loop.cancel_group("main", reloaded);
  ASSERT_EQ(loop.start(request_to(answering, "/other"), "capture", Clock::now(), outcomes.done("other")),
            BridgeTransferLoop::Start::started);
  ASSERT_TRUE(eventually([&] { return outcomes.has("other"); }));
  EXPECT_EQ(loop.under_way(), 2u);
  EXPECT_EQ(loop.start(request_to(silent, "/d"), "main", Clock::now(), outcomes.done("d")),
            BridgeTransferLoop::Start::started);
  EXPECT_EQ(loop.start(request_to(silent, "/e"), "main", Clock::now(), outcomes.done("e")),
            BridgeTransferLoop::Start::full);
  EXPECT_EQ(outcomes.kinds({"answered", "b", "c", "other", "d", "e"}), "answered=ok b=- c=- other=ok d=- e=-");
}

TEST(BridgeTransferLoop, ItsEndEndsWhatIsUnderWay) {
  FakeBridge bridge(silence());
  Outcomes outcomes;
  {
    BridgeTransferLoop loop;
    ASSERT_EQ(loop.start(request_to(bridge, "/a"), "main", Clock::now(), outcomes.done("a")), BridgeTransferLoop::Start::started);
    ASSERT_EQ(loop.start(request_to(bridge, "/b"), "ai-capsule", Clock::now(), outcomes.done("b")),
              BridgeTransferLoop::Start::started);
    ASSERT_TRUE(eventually([&] { return bridge.requests().size() == 2; }));
  }
  // Answered before the loop's thread was joined.
  EXPECT_EQ(outcomes.kinds({"a", "b"}), "a=cancelled b=cancelled");
}

TEST(BridgeTransferLoop, ATransferEndsWithItsReplyOrItsTimeLimit) {
  FakeBridge silent(silence());
  FakeBridge answering(fakes::json_reply(201, R"({"ok":true})"));
  Outcomes outcomes;
  BridgeTransferLoop loop;
  BridgeRequest read = request_to(answering, "/answered");
  read.read_body = true;
  ASSERT_EQ(loop.start(std::move(read), "main", Clock::now(), outcomes.done("answered")), BridgeTransferLoop::Start::started);
  ASSERT_EQ(loop.start(request_to(silent, "/slow", 100ms), "main", Clock::now(), outcomes.done("slow")),
            BridgeTransferLoop::Start::started);
  ASSERT_TRUE(eventually([&] { return outcomes.has("answered") && outcomes.has("slow"); }));
  EXPECT_EQ(outcomes.kinds({"answered", "slow"}), "answered=ok slow=timed_out");
  const Outcome answered = *outcomes.of("answered");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 201);
  EXPECT_EQ(answered->body, R"({"ok":true})");
  EXPECT_EQ(loop.under_way(), 0u);
}

}  // namespace
}  // namespace quelto::app::assistant
