// When the event hub says a window's page is gone, and from which instant on what the window
// starts is no longer that page's: the calls it made before are ended on that word. A stream
// that ends is not a page gone: the page reconnects, and only a window that stays without a
// stream for the grace has lost its page.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "shell/event_hub.h"
#include "test-support/eventually.h"

namespace quelto::shell {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

constexpr std::string_view kGraceThread = "quelto-shell-page-grace";

struct PageGone {
  std::string label;
  Instant before;
};

struct PageGoneFixture {
  base::ManualClock clock;
  mutable std::mutex m;
  std::vector<PageGone> reports_;  // under m: the grace timer reports from its own thread
  EventHub hub{clock};             // last: its timer is ended before what it reports to goes

  PageGoneFixture() {
    hub.on_page_gone([this](const std::string& label, Instant before) {
      std::lock_guard lock(m);
      reports_.push_back({label, before});
    });
  }

  std::vector<PageGone> reports() const {
    std::lock_guard lock(m);
    return reports_;
  }

  // A stream opened strictly after `earlier`: only the order of the two is read.
  std::shared_ptr<EventStream> open_after(const std::shared_ptr<EventStream>& earlier, const std::string& label) {
    EXPECT_TRUE(quelto::testing::eventually([&] { return std::chrono::steady_clock::now() > earlier->opened_at(); }));
    auto stream = hub.open(label);
    EXPECT_GT(stream->opened_at(), earlier->opened_at());
    return stream;
  }

  // Moves the hub's clock once its grace timer waits for it.
  void advance(base::Clock::Duration d) {
    ASSERT_TRUE(clock.wait_for_sleeper(kGraceThread));
    clock.advance(d);
  }

  // Once the grace timer has looked at the time again: asleep for a later grace, or ended.
  void settled() {
    EXPECT_TRUE(quelto::testing::eventually([&] {
      return base::live_named_threads(kGraceThread) == 0 || clock.wait_for_sleeper(kGraceThread, 1ms);
    }));
  }
};

// `step` reports the window's page gone as of the instant it ran at.
void expect_gone_now(PageGoneFixture& f, const std::string& label, const std::function<void()>& step) {
  const std::size_t before = f.reports().size();
  const Instant from = std::chrono::steady_clock::now();
  step();
  const Instant to = std::chrono::steady_clock::now();
  const auto reports = f.reports();
  ASSERT_EQ(reports.size(), before + 1);
  EXPECT_EQ(reports.back().label, label);
  EXPECT_GE(reports.back().before, from);
  EXPECT_LE(reports.back().before, to);
}

TEST(EventHubPageGone, AWindowLeftWithoutAStreamForTheGraceHasItsPageGoneOnce) {
  PageGoneFixture f;
  auto main = f.hub.open("main");
  auto capture = f.hub.open("capture");  // another window's page lives on
  f.hub.release(main);
  EXPECT_TRUE(main->closed());
  // Released twice (the writer and the server both end it): one grace.
  f.hub.release(main);
  f.advance(kPageReturnGrace - 1ms);
  f.settled();
  EXPECT_TRUE(f.reports().empty());

  // Everything the window started until the grace ran out was the page's.
  const Instant from = std::chrono::steady_clock::now();
  f.advance(1ms);
  ASSERT_TRUE(quelto::testing::eventually([&] { return !f.reports().empty(); }));
  const auto reports = f.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].label, "main");
  EXPECT_GE(reports[0].before, from);
  EXPECT_LE(reports[0].before, std::chrono::steady_clock::now());
  // Nothing is left waiting, and nothing more is said.
  EXPECT_TRUE(base::wait_for_live_named_threads(kGraceThread, 0));
  f.clock.advance(kPageReturnGrace * 2);
  EXPECT_EQ(f.reports().size(), 1u);
  EXPECT_FALSE(capture->closed());
}

TEST(EventHubPageGone, AStreamBackWithinTheGraceIsThePageBackAndEachLossHasAGraceOfItsOwn) {
  PageGoneFixture f;
  auto stream = f.hub.open("main");
  // The front end reconnects a second after its stream was lost.
  f.hub.release(stream);
  f.advance(1s);
  f.settled();
  stream = f.hub.open("main");
  EXPECT_TRUE(base::wait_for_live_named_threads(kGraceThread, 0));
  f.clock.advance(kPageReturnGrace * 2);
  EXPECT_TRUE(f.reports().empty());

  // Lost again later: the grace counts from this loss, not from the first.
  f.hub.release(stream);
  f.advance(kPageReturnGrace - 1ms);
  f.settled();
  EXPECT_TRUE(f.reports().empty());
  f.advance(1ms);
  ASSERT_TRUE(quelto::testing::eventually([&] { return f.reports().size() == 1; }));
  EXPECT_EQ(f.reports()[0].label, "main");
}

TEST(EventHubPageGone, WindowsAwayAtOnceEachHaveTheirOwnGrace) {
  PageGoneFixture f;
  auto main = f.hub.open("main");
  auto capture = f.hub.open("capture");
  f.hub.release(main);
  f.advance(4s);
  f.settled();
  f.hub.release(capture);
  f.advance(kPageReturnGrace - 4s);
  ASSERT_TRUE(quelto::testing::eventually([&] { return f.reports().size() == 1; }));
  EXPECT_EQ(f.reports()[0].label, "main");
  f.settled();
  f.advance(4s);
  ASSERT_TRUE(quelto::testing::eventually([&] { return f.reports().size() == 2; }));
  EXPECT_EQ(f.reports()[1].label, "capture");
}

TEST(EventHubPageGone, AReloadEndsWhatTheOldPageStartedAtOnce) {
  PageGoneFixture f;
  auto old_page = f.hub.open("main");
  auto new_page = f.open_after(old_page, "main");
  f.hub.release(old_page);
  auto reports = f.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].label, "main");
  EXPECT_EQ(reports[0].before, new_page->opened_at());
  EXPECT_FALSE(new_page->closed());
  EXPECT_EQ(base::live_named_threads(kGraceThread), 0u);
}

TEST(EventHubPageGone, ANewPageOfAWindowWithinItsGraceEndsWhatTheOldPageStartedAtOnce) {
  PageGoneFixture f;
  // The usual reload: the old page's stream ends as it unloads, then the new page loads.
  auto old_page = f.hub.open("main");
  f.hub.release(old_page);
  EXPECT_TRUE(f.reports().empty());
  expect_gone_now(f, "main", [&] { f.hub.page_started("main"); });
  EXPECT_TRUE(base::wait_for_live_named_threads(kGraceThread, 0));
  f.clock.advance(kPageReturnGrace * 2);
  EXPECT_EQ(f.reports().size(), 1u);

  // A page's start says nothing at once while the window has a stream open (that stream's
  // end says it), nor anything for a window that never had one.
  auto page = f.hub.open("main");
  f.hub.page_started("main");
  f.hub.page_started("capture");
  EXPECT_EQ(f.reports().size(), 1u);
  EXPECT_FALSE(page->closed());
}

// A reload whose new page opens its stream before its start reaches the server: the stream
// looks like the old page back until the start arrives, and then the old page is gone with
// what the window started before the new stream opened. Only once: that stream's later
// loss is its own page reconnecting.
TEST(EventHubPageGone, ANewPagesStreamBeforeItsStartEndsWhatTheOldPageStarted) {
  PageGoneFixture f;
  auto old_page = f.hub.open("main");
  f.hub.release(old_page);
  auto new_page = f.open_after(old_page, "main");
  EXPECT_TRUE(f.reports().empty());
  f.hub.page_started("main");
  auto reports = f.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].label, "main");
  EXPECT_EQ(reports[0].before, new_page->opened_at());
  EXPECT_FALSE(new_page->closed());

  // A stream that came back and then ended again: the next page's start is judged by the
  // new grace alone.
  f.hub.release(new_page);
  EXPECT_EQ(f.reports().size(), 1u);
  auto back = f.open_after(new_page, "main");
  f.hub.release(back);
  expect_gone_now(f, "main", [&] { f.hub.page_started("main"); });
  EXPECT_EQ(f.reports().size(), 2u);
}

// A new page's start that reaches the server while the old page's stream is still open (a
// navigation in the same tab reports the start before the old document unloads): the old
// page is gone once that stream ends, with what the window started before the start, and
// no grace is waited for. The new page's stream is then its own, not the old page back: a
// later start is judged by what is open then.
TEST(EventHubPageGone, ANewPagesStartWhileTheOldStreamIsOpenEndsTheOldPageOnceItsStreamEnds) {
  PageGoneFixture f;
  auto old_page = f.hub.open("main");
  const Instant from = std::chrono::steady_clock::now();
  f.hub.page_started("main");
  const Instant to = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.reports().empty());
  f.hub.release(old_page);
  auto reports = f.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].label, "main");
  EXPECT_GE(reports[0].before, from);
  EXPECT_LE(reports[0].before, to);
  EXPECT_EQ(base::live_named_threads(kGraceThread), 0u);

  auto new_page = f.open_after(old_page, "main");
  EXPECT_EQ(f.reports().size(), 1u);
  // The next reload, its start again before the stream's end: reported as the stream ends,
  // as of that start.
  const Instant next_from = std::chrono::steady_clock::now();
  f.hub.page_started("main");
  const Instant next_to = std::chrono::steady_clock::now();
  EXPECT_EQ(f.reports().size(), 1u);
  f.hub.release(new_page);
  reports = f.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_GE(reports[1].before, next_from);
  EXPECT_LE(reports[1].before, next_to);
  EXPECT_EQ(base::live_named_threads(kGraceThread), 0u);
}

// A start concerns the streams open when it came: once they are gone (here replaced by a
// newer stream, which reports the reload), a later loss of the window's stream is a stream
// reconnecting, with its grace.
TEST(EventHubPageGone, ANewPagesStartIsForgottenWithTheStreamsOpenWhenItCame) {
  PageGoneFixture f;
  auto old_page = f.hub.open("main");
  f.hub.page_started("main");
  auto new_page = f.open_after(old_page, "main");
  f.hub.release(old_page);
  ASSERT_EQ(f.reports().size(), 1u);
  EXPECT_EQ(f.reports()[0].before, new_page->opened_at());
  f.hub.release(new_page);
  EXPECT_EQ(f.reports().size(), 1u);
  f.advance(kPageReturnGrace - 1ms);
  f.settled();
  auto back = f.hub.open("main");
  EXPECT_TRUE(base::wait_for_live_named_threads(kGraceThread, 0));
  EXPECT_EQ(f.reports().size(), 1u);

  // A forgotten window forgets a start too: its page is gone once, at once.
  auto capture = f.hub.open("capture");
  f.hub.page_started("capture");
  expect_gone_now(f, "capture", [&] { f.hub.forget("capture"); });
  f.hub.release(capture);
  EXPECT_EQ(f.reports().size(), 2u);
}

// The grace is ten seconds on the hub's clock: a stream back just inside it is the page back
// (nothing ends, then or later), one just past it finds the page gone.
TEST(EventHubPageGone, ThePageReturnGraceIsTenSeconds) {
  {
    PageGoneFixture f;
    f.hub.release(f.hub.open("main"));
    f.advance(10s - 1ms);
    f.settled();
    auto back = f.hub.open("main");
    EXPECT_TRUE(base::wait_for_live_named_threads(kGraceThread, 0));
    f.clock.advance(1h);
    EXPECT_TRUE(f.reports().empty());
    EXPECT_FALSE(back->closed());
  }
  {
    PageGoneFixture f;
    f.hub.release(f.hub.open("main"));
    f.advance(10s);
    ASSERT_TRUE(quelto::testing::eventually([&] { return f.reports().size() == 1; }));
    f.hub.open("main");
    EXPECT_EQ(f.reports().size(), 1u);
  }
}

TEST(EventHubPageGone, ANewerStreamEndingLeavesTheOlderPageItsCalls) {
  PageGoneFixture f;
  auto older = f.hub.open("main");
  auto newer = f.open_after(older, "main");
  // The older stream's page still reads its window's events: none of its calls is ended.
  f.hub.release(newer);
  EXPECT_TRUE(f.reports().empty());
  EXPECT_EQ(base::live_named_threads(kGraceThread), 0u);
  // Its own end is the window's last stream: the grace, then the page is gone.
  f.hub.release(older);
  EXPECT_TRUE(f.reports().empty());
  f.advance(kPageReturnGrace);
  ASSERT_TRUE(quelto::testing::eventually([&] { return f.reports().size() == 1; }));
}

TEST(EventHubPageGone, AForgottenWindowsPageIsGoneAtOnce) {
  PageGoneFixture f;
  auto first = f.hub.open("capture");
  auto second = f.open_after(first, "capture");
  expect_gone_now(f, "capture", [&] { f.hub.forget("capture"); });
  EXPECT_TRUE(first->closed());
  EXPECT_TRUE(second->closed());
  // Its streams' ends come after: nothing more to say.
  f.hub.release(first);
  f.hub.release(second);
  // A window without a stream has no page to end.
  f.hub.forget("main");
  EXPECT_EQ(f.reports().size(), 1u);

  // A window within its grace is gone with it, once.
  auto main = f.hub.open("main");
  f.hub.release(main);
  expect_gone_now(f, "main", [&] { f.hub.forget("main"); });
  EXPECT_TRUE(base::wait_for_live_named_threads(kGraceThread, 0));
  f.clock.advance(kPageReturnGrace * 2);
  EXPECT_EQ(f.reports().size(), 2u);
}

TEST(EventHubPageGone, TheEndOfTheHubLeavesNoGraceTimerAndReportsNothing) {
  {
    PageGoneFixture f;
    f.hub.release(f.hub.open("main"));
    f.advance(1s);
    f.hub.close_all();
    EXPECT_EQ(base::live_named_threads(kGraceThread), 0u);
    f.clock.advance(kPageReturnGrace * 2);
    // A stream ending after the shutdown starts nothing.
    f.hub.release(f.hub.open("main"));
    EXPECT_EQ(base::live_named_threads(kGraceThread), 0u);
    EXPECT_TRUE(f.reports().empty());
  }
  {
    PageGoneFixture f;
    f.hub.release(f.hub.open("main"));
    f.advance(1s);
  }
  EXPECT_EQ(base::live_named_threads(kGraceThread), 0u);
}

TEST(EventHubPageGone, WithoutAGraceTimerALostStreamIsItsPageGone) {
  PageGoneFixture f;
  base::ThreadSpawnFailureForTests no_timer{std::string(kGraceThread)};
  auto main = f.hub.open("main");
  // Counted gone at once rather than never: its calls must not wait on a page nobody reads.
  expect_gone_now(f, "main", [&] { f.hub.release(main); });
}

}  // namespace
}  // namespace quelto::shell
