/*
 * Tests the Reply answer-once contract and EventHub's delivery of server-sent events. A Reply
 * passes at most one answer to its sink. It substitutes an error when it is dropped or overwritten
 * unanswered, and when its text is not JSON. EventHub queues formatted events on the open streams
 * of each targeted window label. It holds ipc-reply answers for labels without a stream, within
 * count, byte and age limits, and drops them when a window is forgotten. Every hub runs on a
 * ManualClock, so answers only age through explicit advances.
 */
#include "shell/ipc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"

#include "shell/event_hub.h"

namespace quelto::shell {
namespace {

// Collects every (ok, json) pair a Reply hands to its sink, so tests can count answers and read
// their text.
struct Answers {
  std::vector<std::pair<bool, std::string>> got;
  ReplySink sink() {
    // The sink captures this, so each Answers is declared before the Replies that hold its sink
    // and outlives them.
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
    // Later err and ok calls on an answered Reply reach no sink, so exactly one entry remains.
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
  // Move-assigning over an unanswered Reply answers the overwritten call "one" with an error at
  // once, before "two" is answered.
  first = Reply("two", b.sink());  // the first call loses its reply object
  ASSERT_EQ(b.got.size(), 1u);
  EXPECT_EQ(b.got[0].second, "\"command one ended without a reply\"");
  // After the assignment `first` holds call "two"; moving it hands that pending answer to `moved`,
  // which gives it.
  Reply moved = std::move(first);
  moved.ok("true");
  ASSERT_EQ(b.got.size(), 2u);
  EXPECT_EQ(b.got[1], std::make_pair(true, std::string("true")));
}

TEST(ReplyTest, TextThatIsNotJsonBecomesAnError) {
  Answers a;
  Reply("cmd", a.sink()).ok("{not json");
  // An empty string is not JSON either, so both calls arrive as failures with the same message.
  Reply("cmd", a.sink()).err("");
  ASSERT_EQ(a.got.size(), 2u);
  for (const auto& [ok, json] : a.got) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(json, "\"command cmd answered with text that is not JSON\"");
  }
}

TEST(EventHubTest, FormatsEventsAsServerSentEvents) {
  EXPECT_EQ(format_sse_event("tick", "{\"n\":1}"), "event: tick\ndata: {\"n\":1}\n\n");
  // Each line of the data gets its own "data: " prefix, and "\r\n" counts as one break, so no
  // carriage return is left in the output.
  EXPECT_EQ(format_sse_event("tick", "{\n  \"n\": 1\r\n}"), "event: tick\ndata: {\ndata:   \"n\": 1\ndata: }\n\n");
}

TEST(EventHubTest, DeliversToTargetsAndHoldsRepliesForAbsentStreams) {
  base::ManualClock clock;
  EventHub hub(clock);
  auto main = hub.open("main");
  auto capsule = hub.open("ai-capsule");
  EXPECT_TRUE(hub.emit("all", "1"));
  EXPECT_TRUE(hub.emit("only-main", "2", "main"));
  // Names that are empty or contain a newline are refused; the take below shows they reached no
  // stream.
  EXPECT_FALSE(hub.emit("bad\nname", "3"));
  EXPECT_FALSE(hub.emit("", "3"));
  // Every stream opens with the ": connected" comment; take drains the queue, so an open but empty
  // stream then yields "" rather than no value.
  EXPECT_EQ(main->take(), ": connected\n\nevent: all\ndata: 1\n\nevent: only-main\ndata: 2\n\n");
  EXPECT_EQ(main->take(), "");
  EXPECT_EQ(capsule->take(), ": connected\n\nevent: all\ndata: 1\n\n");

  // A call's answer waits for its window's next stream; other events do not.
  hub.release(capsule);
  EXPECT_TRUE(capsule->closed());
  // Only ipc-reply events are held for a label without a stream; "status" is dropped, so the
  // reopened stream sees the reply alone.
  hub.emit("ipc-reply", "{\"callId\":\"a\"}", "ai-capsule");
  hub.emit("status", "{}", "ai-capsule");
  auto again = hub.open("ai-capsule");
  EXPECT_EQ(again->take(), ": connected\n\nevent: ipc-reply\ndata: {\"callId\":\"a\"}\n\n");

  hub.close_all();
  // After close_all, take on a closed stream yields no value, and a stream opened later starts
  // closed.
  EXPECT_FALSE(main->take().has_value());
  EXPECT_TRUE(hub.open("main")->closed());
}

TEST(EventHubTest, StreamWakesItsWriterOnPushAndClose) {
  base::ManualClock clock;
  EventHub hub(clock);
  auto s = hub.open("main");
  int wakes = 0;
  s->set_waker([&] { ++wakes; });
  hub.emit("a", "1");
  // Targeted at "other", this event skips stream s, so the waker fires once.
  hub.emit("b", "2", "other");  // not this stream's
  EXPECT_EQ(wakes, 1);
  hub.release(s);
  EXPECT_EQ(wakes, 2);
  s->push("late");  // closed: neither queued nor woken
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(s->take().has_value());
}

// Answers for windows without a stream (a reloading page, or a label no window has) are
// held within a count, a size and an age, oldest dropped first, across every label.
TEST(EventHubTest, HeldAnswersAreBoundedByCountBytesAndAge) {
  // Each held event is 41 bytes on the wire: "event: ipc-reply\ndata: {\"n\":N}\n\n" with
  // a 10-digit N.
  const auto reply = [](int n) { return "{\"n\":" + std::to_string(1000000000 + n) + "}"; };
  const std::string one = format_sse_event(kIpcReplyEvent, reply(0));
  ASSERT_EQ(one.size(), 41u);
  struct Case {
    const char* name;
    HeldLimits limits;
    std::vector<const char*> labels;        // one answer each, in order, a second apart
    base::Clock::Duration wait;             // before the streams open
    std::vector<std::pair<const char*, std::vector<int>>> delivered;  // label: answers (by index)
  };
  using std::chrono::seconds;
  // Each event is 41 bytes. "bytes": three events make 123 > 100, so a is dropped, leaving 82.
  // "age": emits happen at 0, 1 and 2 s, then 59 s pass, so the ages are 61, 60 and 59; with a 60
  // s limit, a and b are dropped.
  const std::vector<Case> cases = {
      {"within bounds", {8, 1000, seconds(60)}, {"main", "ghost", "main"}, seconds(0), {{"main", {0, 2}}, {"ghost", {1}}}},
      {"count across labels", {2, 1000, seconds(60)}, {"ghost-1", "ghost-2", "main"}, seconds(0),
       {{"ghost-1", {}}, {"ghost-2", {1}}, {"main", {2}}}},
      {"bytes", {8, 100, seconds(60)}, {"a", "b", "c"}, seconds(0), {{"a", {}}, {"b", {1}}, {"c", {2}}}},
      {"one over the byte bound is not held", {8, 40, seconds(60)}, {"a"}, seconds(0), {{"a", {}}}},
      {"age", {8, 1000, seconds(60)}, {"a", "b", "c"}, seconds(59), {{"a", {}}, {"b", {}}, {"c", {2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    EventHub hub(clock, c.limits);
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      // Spacing the emits one second apart makes answer i emitted at i seconds, which fixes the
      // ages the "age" case relies on.
      if (i > 0) clock.advance(seconds(1));
      hub.emit(kIpcReplyEvent, reply(static_cast<int>(i)), c.labels[i]);
    }
    clock.advance(c.wait);
    for (const auto& [label, indexes] : c.delivered) {
      std::string expected = ": connected\n\n";
      for (int i : indexes) expected += format_sse_event(kIpcReplyEvent, reply(i));
      EXPECT_EQ(hub.open(label)->take(), expected) << label;
    }
  }
}

// An answer that cannot be held for a window without a stream does not vanish: its call
// fails with a text the page shows, so that the page does not wait for it.
TEST(EventHubTest, AnAnswerThatCannotBeHeldFailsItsCall) {
  const auto answer = [](const std::string& id, std::size_t size) {
    return "{\"callId\":\"" + id + "\",\"ok\":true,\"result\":\"" + std::string(size, 'x') + "\"}";
  };
  const auto failed = [](const std::string& id) {
    return format_sse_event(kIpcReplyEvent, "{\"callId\":\"" + id + "\",\"ok\":false,\"error\":\"" +
                                                std::string(kReplyNotHeldMessage) + "\"}");
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    HeldLimits limits;
    std::vector<std::pair<std::string, std::size_t>> answers;  // call id, result size; in order
    std::vector<std::string> failed;                            // the calls that fail
  };
  using std::chrono::seconds;
  const std::vector<Case> cases = {
      {"two 8 MiB answers: the older gives way", {}, {{"a", 8 * kMiB}, {"b", 8 * kMiB}}, {"a"}},
      {"the oldest answers give way first", {8, 1000, seconds(60)}, {{"a", 400}, {"b", 400}, {"c", 400}}, {"a", "b"}},
      {"an answer larger than the bound fails at once", {8, 1000, seconds(60)}, {{"a", 2000}, {"b", 400}}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    EventHub hub(clock, c.limits);
    for (const auto& [id, size] : c.answers) hub.emit_reply("main", id, answer(id, size));
    std::string expected = ": connected\n\n";
    for (const auto& [id, size] : c.answers) {
      const bool fails = std::find(c.failed.begin(), c.failed.end(), id) != c.failed.end();
      // A failed call keeps its place in emission order, carried as a short failure event with
      // kReplyNotHeldMessage.
      expected += fails ? failed(id) : format_sse_event(kIpcReplyEvent, answer(id, size));
    }
    const auto taken = hub.open("main")->take();
    ASSERT_TRUE(taken);
    // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing multi-MiB strings; only
    // the first 400 characters are shown.
    EXPECT_TRUE(*taken == expected) << taken->substr(0, 400);
  }

  // Delivered as usual while the window has a stream.
  base::ManualClock clock;
  EventHub hub(clock, HeldLimits{8, 1000, seconds(60)});
  auto main = hub.open("main");
  // The hold limits apply only while no stream is open, so this 2000-byte answer passes straight
  // through.
  hub.emit_reply("main", "a", answer("a", 2000));
  EXPECT_EQ(main->take(), ": connected\n\n" + format_sse_event(kIpcReplyEvent, answer("a", 2000)));
}

TEST(EventHubTest, ForgottenWindowLosesItsHeldAnswers) {
  base::ManualClock clock;
  EventHub hub(clock);
  hub.emit(kIpcReplyEvent, "1", "capture");
  hub.emit(kIpcReplyEvent, "2", "main");
  // forget discards held answers for "capture" only; "main" keeps its answer.
  hub.forget("capture");
  EXPECT_EQ(hub.open("capture")->take(), ": connected\n\n");
  EXPECT_EQ(hub.open("main")->take(), ": connected\n\n" + format_sse_event(kIpcReplyEvent, "2"));
}

}  // namespace
}  // namespace quelto::shell
