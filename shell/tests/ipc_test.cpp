#include "shell/ipc.h"

#include <gtest/gtest.h>

#include <vector>

#include "shell/event_hub.h"

namespace quelto::shell {
namespace {

struct Answers {
  std::vector<std::pair<bool, std::string>> got;
  ReplySink sink() {
    return [this](bool ok, std::string json) { got.emplace_back(ok, std::move(json)); };
  }
};

TEST(ReplyTest, AnswersExactlyOnce) {
  Answers a;
  {
    Reply r("cmd", a.sink());
    EXPECT_TRUE(r.pending());
    r.ok("{\"x\":1}");
    EXPECT_FALSE(r.pending());
    r.err("\"late\"");
    r.ok("2");
  }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.got[0], std::make_pair(true, std::string("{\"x\":1}")));
}

TEST(ReplyTest, DroppedOrOverwrittenReplyAnswersWithAnError) {
  Answers a;
  { Reply r("get_settings", a.sink()); }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_FALSE(a.got[0].first);
  EXPECT_EQ(a.got[0].second, "\"command get_settings ended without a reply\"");

  Answers b;
  Reply first("one", b.sink());
  first = Reply("two", b.sink());  // the first call loses its reply object
  ASSERT_EQ(b.got.size(), 1u);
  EXPECT_EQ(b.got[0].second, "\"command one ended without a reply\"");
  Reply moved = std::move(first);
  moved.ok("true");
  ASSERT_EQ(b.got.size(), 2u);
  EXPECT_EQ(b.got[1], std::make_pair(true, std::string("true")));
}

TEST(ReplyTest, TextThatIsNotJsonBecomesAnError) {
  Answers a;
  Reply("cmd", a.sink()).ok("{not json");
  Reply("cmd", a.sink()).err("");
  ASSERT_EQ(a.got.size(), 2u);
  for (const auto& [ok, json] : a.got) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(json, "\"command cmd answered with text that is not JSON\"");
  }
}

TEST(EventHubTest, FormatsEventsAsServerSentEvents) {
  EXPECT_EQ(format_sse_event("tick", "{\"n\":1}"), "event: tick\ndata: {\"n\":1}\n\n");
  EXPECT_EQ(format_sse_event("tick", "{\n  \"n\": 1\r\n}"), "event: tick\ndata: {\ndata:   \"n\": 1\ndata: }\n\n");
}

TEST(EventHubTest, DeliversToTargetsAndHoldsRepliesForAbsentStreams) {
  EventHub hub;
  base::ManualClock clock;
  auto main = hub.open("main");
  auto capsule = hub.open("ai-capsule");
  EXPECT_TRUE(hub.emit("all", "1"));
  EXPECT_TRUE(hub.emit("only-main", "2", "main"));
  EXPECT_FALSE(hub.emit("bad\nname", "3"));
  EXPECT_FALSE(hub.emit("", "3"));
  EXPECT_EQ(*main->next(clock, std::chrono::seconds(1)),
            ": connected\n\nevent: all\ndata: 1\n\nevent: only-main\ndata: 2\n\n");
  EXPECT_EQ(*capsule->next(clock, std::chrono::seconds(1)), ": connected\n\nevent: all\ndata: 1\n\n");

  // A call's answer waits for its window's next stream; other events do not.
  hub.release(capsule);
  EXPECT_TRUE(capsule->closed());
  hub.emit("ipc-reply", "{\"callId\":\"a\"}", "ai-capsule");
  hub.emit("status", "{}", "ai-capsule");
  auto again = hub.open("ai-capsule");
  EXPECT_EQ(*again->next(clock, std::chrono::seconds(1)),
            ": connected\n\nevent: ipc-reply\ndata: {\"callId\":\"a\"}\n\n");

  hub.close_all();
  EXPECT_FALSE(main->next(clock, std::chrono::seconds(1)).has_value());
  EXPECT_TRUE(hub.open("main")->closed());
}

TEST(EventHubTest, KeepAliveAfterTheQuietPeriod) {
  EventHub hub;
  base::ManualClock clock;
  auto s = hub.open("main");
  ASSERT_EQ(*s->next(clock, std::chrono::seconds(15)), ": connected\n\n");
  std::optional<std::string> got;
  std::thread reader([&] { got = s->next(clock, std::chrono::seconds(15)); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(15));
  reader.join();
  EXPECT_EQ(got, std::optional<std::string>(": keep-alive\n\n"));
}

}  // namespace
}  // namespace quelto::shell
