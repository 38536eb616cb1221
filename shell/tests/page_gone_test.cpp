// When the event hub says a window's page is gone, and from which instant on what the window
// starts is no longer that page's: the calls it made before are ended on that word.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "shell/event_hub.h"
#include "test-support/eventually.h"

namespace quelto::shell {
namespace {

using Instant = std::chrono::steady_clock::time_point;

struct PageGone {
  std::string label;
  Instant before;
};

struct PageGoneFixture {
  base::ManualClock clock;
  EventHub hub{clock};
  std::vector<PageGone> reports;

  PageGoneFixture() {
    hub.on_page_gone([this](const std::string& label, Instant before) { reports.push_back({label, before}); });
  }

  // A stream opened strictly after `earlier`: only the order of the two is read.
  std::shared_ptr<EventStream> open_after(const std::shared_ptr<EventStream>& earlier, const std::string& label) {
    EXPECT_TRUE(quelto::testing::eventually([&] { return std::chrono::steady_clock::now() > earlier->opened_at(); }));
    auto stream = hub.open(label);
    EXPECT_GT(stream->opened_at(), earlier->opened_at());
    return stream;
  }
};

// `step` reports the window's page gone as of the instant it ran at.
void expect_gone_now(PageGoneFixture& f, const std::string& label, const std::function<void()>& step) {
  const std::size_t before = f.reports.size();
  const Instant from = std::chrono::steady_clock::now();
  step();
  const Instant to = std::chrono::steady_clock::now();
  ASSERT_EQ(f.reports.size(), before + 1);
  EXPECT_EQ(f.reports.back().label, label);
  EXPECT_GE(f.reports.back().before, from);
  EXPECT_LE(f.reports.back().before, to);
}

TEST(EventHubPageGone, TheLastStreamOfAWindowEndingIsItsPageGone) {
  PageGoneFixture f;
  auto main = f.hub.open("main");
  auto capture = f.hub.open("capture");  // another window's page lives on
  expect_gone_now(f, "main", [&] { f.hub.release(main); });
  EXPECT_TRUE(main->closed());
  // Released twice (the writer and the server both end it): one report.
  f.hub.release(main);
  EXPECT_EQ(f.reports.size(), 1u);
  EXPECT_FALSE(capture->closed());
}

TEST(EventHubPageGone, AReloadEndsWhatTheOldPageStarted) {
  PageGoneFixture f;
  auto old_page = f.hub.open("main");
  auto new_page = f.open_after(old_page, "main");
  f.hub.release(old_page);
  ASSERT_EQ(f.reports.size(), 1u);
  EXPECT_EQ(f.reports[0].label, "main");
  EXPECT_EQ(f.reports[0].before, new_page->opened_at());
  EXPECT_FALSE(new_page->closed());
  // Then the new page goes too: everything until now.
  expect_gone_now(f, "main", [&] { f.hub.release(new_page); });
}

TEST(EventHubPageGone, ANewerStreamEndingLeavesTheOlderPageItsCalls) {
  PageGoneFixture f;
  auto older = f.hub.open("main");
  auto newer = f.open_after(older, "main");
  // The older stream's page still reads its window's events: none of its calls is ended.
  f.hub.release(newer);
  EXPECT_TRUE(f.reports.empty());
  expect_gone_now(f, "main", [&] { f.hub.release(older); });
}

TEST(EventHubPageGone, AForgottenWindowsPageIsGone) {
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
  EXPECT_EQ(f.reports.size(), 1u);
}

}  // namespace
}  // namespace quelto::shell
