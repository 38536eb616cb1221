/*
 * Tests the location integration at four levels: the acceptance rule that turns a source, accuracy
 * and timestamp into a fix or a refusal text; reading the current location from a simulated
 * machine whose geolocation scenario is given as JSON; the authorization flow that hands an access
 * request to a window thread; and the argument check that selects the helper mode. A ManualClock
 * drives every test, so fix ages and timeouts come from advancing it rather than from real
 * waiting. The reading and access tests run the blocking call on its own thread while the test
 * thread advances the clock and, for access, runs the tasks posted to the main thread.
 */
#include "app/integrations/location.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/json/reader.h"
#include "winport/sim/sim_world.h"

namespace quelto::app::integrations {
namespace {

using winport::PositionSource;
using namespace std::chrono_literals;

// Tick value that the manual clock's wall-time zero maps to. Ticks are 100 ns units, as
// ticks_before divides nanoseconds by 100.
constexpr std::int64_t kFileTimeEpochTicks = 116444736000000000LL;

// Ticks of a fix taken `age_s` before the manual clock's wall time.
std::int64_t ticks_before(const base::ManualClock& clock, double age_s) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  // The age is converted to ticks and subtracted, so a negative age puts the fix in the future.
  // Example: an age of 40 s subtracts 400,000,000 ticks.
  return kFileTimeEpochTicks + ns / 100 - static_cast<std::int64_t>(age_s * 1e7);
}

// The table pins each boundary. An age of 120 s is accepted and 121 s refused. Accuracy 500 is
// accepted and 500.1 refused. A fix 29 s ahead of the clock is accepted and 31 s ahead refused.
// Negative zero accuracy passes, while negative, NaN and infinite accuracy are refused. Each other
// source is refused as coarse even at accuracy 10 and age 0.
TEST(LocationRulesTest, AcceptanceTable) {
  base::ManualClock clock;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    PositionSource source;
    double accuracy;
    double age_s;
    std::string_view refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"wifi 40 s old, 35 m", PositionSource::wifi, 35, 40, ""},
      {"satellite 121 s old", PositionSource::satellite, 5, 121, kLocationRejected},
      {"120 s exactly", PositionSource::cellular, 5, 120, ""},
      {"accuracy 500", PositionSource::wifi, 500, 0, ""},
      {"accuracy 500.1", PositionSource::wifi, 500.1, 0, kLocationRejected},
      {"31 s ahead", PositionSource::wifi, 10, -31, kLocationRejected},
      {"29 s ahead", PositionSource::wifi, 10, -29, ""},
      {"negative zero accuracy", PositionSource::wifi, -0.0, 0, ""},
      {"negative accuracy", PositionSource::wifi, -1, 0, kLocationRejected},
      {"NaN accuracy", PositionSource::wifi, nan, 0, kLocationRejected},
      {"infinite accuracy", PositionSource::wifi, inf, 0, kLocationRejected},
      {"IP address", PositionSource::ip_address, 10, 0, kLocationCoarse},
      {"default position", PositionSource::default_position, 10, 0, kLocationCoarse},
      {"obfuscated", PositionSource::obfuscated, 10, 0, kLocationCoarse},
      {"unknown", PositionSource::unknown, 10, 0, kLocationCoarse},
  };
  for (const Case& c : cases) {
    // The clock is never advanced inside the loop, so each case's age is exact against the same
    // wall time.
    const std::int64_t ticks = ticks_before(clock, c.age_s);
    auto accepted = accept_location(c.source, c.accuracy, ticks, clock.wall_now());
    if (c.refusal.empty()) {
      ASSERT_TRUE(accepted) << c.name << ": " << accepted.error();
      // The accepted value is the capture time converted from the fix's own ticks, not the clock's
      // current time.
      EXPECT_DOUBLE_EQ(*accepted, model::captured_at_from_universal_time(ticks)) << c.name;
    } else {
      ASSERT_FALSE(accepted) << c.name;
      EXPECT_EQ(accepted.error(), c.refusal) << c.name;
    }
  }
  // A system clock before 1970 is refused as such.
  clock.set_wall(base::Clock::WallTime(std::chrono::seconds(-10)));
  // The fix at the epoch tick is only 10 s ahead of this wall time, which is within the future
  // tolerance above. The refusal must therefore come from the pre-1970 clock alone.
  EXPECT_EQ(accept_location(PositionSource::wifi, 10, kFileTimeEpochTicks, clock.wall_now()).error(), kSystemClockBroken);
}

// A simulated machine on the manual clock whose location service the test scripts.
struct LocationFixture {
  // This clock is shared by the simulated world, through WorldOptions, and by every read, so
  // scenario delays and ages follow the test's advances.
  base::ManualClock clock;
  std::unique_ptr<winport::SimWorld> world;

  explicit LocationFixture(std::string_view geolocation) {
    // Wraps the given text as the value of the geolocation member, so each test scripts only that
    // part of the scenario.
    auto doc = base::json::parse(std::string(R"({"geolocation":)") + std::string(geolocation) + "}");
    EXPECT_TRUE(doc);
    auto w = winport::SimWorld::from_scenario(*doc, winport::WorldOptions{.folder = {}, .clock = &clock});
    EXPECT_TRUE(w) << (w ? "" : w.error());
    world = std::move(*w);
  }
  // Reads through the world and the fixture's clock. A read that waits on the scenario makes
  // progress only when another thread advances that clock.
  base::Expected<model::LocationFix, std::string> read() { return read_current_location(*world, clock); }
};

// The expected lines list members in alphabetical order, inside the location object as well, so
// member order is part of what is checked.
TEST(LocationReadingTest, TheHelperLineForEachOutcome) {
  struct Case {
    const char* name;
    const char* geolocation;
    std::string line;  // for a refusal; an accepted fix is checked member by member
  };
  // Denial, a null position, a failing timestamp and a failing activation all give the same
  // unavailable text. Only an IP-address source gives the coarse text. Staleness (121 s) and
  // accuracy 800 give the rejected text.
  const Case cases[] = {
      {"denied", R"({"access":"denied"})", R"({"error":")" + std::string(kLocationUnavailable) + R"(","ok":false})"},
      {"no position", R"({"position":null})", R"({"error":")" + std::string(kLocationUnavailable) + R"(","ok":false})"},
      {"ip address", R"({"position":{"source":"ipAddress"}})",
       R"({"error":")" + std::string(kLocationCoarse) + R"(","ok":false})"},
      {"stale", R"({"position":{"source":"satellite","ageMs":121000}})",
       R"({"error":")" + std::string(kLocationRejected) + R"(","ok":false})"},
      {"coarse accuracy", R"({"position":{"accuracyM":800}})",
       R"({"error":")" + std::string(kLocationRejected) + R"(","ok":false})"},
      {"timestamp unreadable", R"({"fail":{"timestamp":"0x80004005"}})",
       R"({"error":")" + std::string(kLocationUnavailable) + R"(","ok":false})"},
      {"no locator", R"({"fail":{"activate":"0x80040154"}})",
       R"({"error":")" + std::string(kLocationUnavailable) + R"(","ok":false})"},
  };
  for (const Case& c : cases) {
    LocationFixture f(c.geolocation);
    EXPECT_EQ(location_helper_line(f.read()), c.line) << c.name;
  }

  // A wifi fix 40 s old with 35 m accuracy, which the acceptance table shows is accepted.
  LocationFixture f(R"({"position":{"latitude":39.9042,"longitude":116.4074,"accuracyM":35,"source":"wifi","ageMs":40000}})");
  const std::string line = location_helper_line(f.read());
  auto parsed = base::json::parse(line);
  ASSERT_TRUE(parsed) << line;
  // captured_at is left out of the exact text because it depends on the clock's wall time. It is
  // checked numerically below.
  EXPECT_TRUE(line.starts_with(R"({"location":{"accuracy_m":35.0,"captured_at":)")) << line;
  EXPECT_TRUE(line.ends_with(R"(,"latitude":39.9042,"longitude":116.4074,"source":"wifi"},"ok":true})")) << line;
  const double captured_at = *parsed->get("location")->get("captured_at")->as_f64();
  const double now = std::chrono::duration<double>(f.clock.wall_now().time_since_epoch()).count();
  // An ageMs of 40000 must come back as a capture time 40 s before the clock's now, to within a
  // millisecond.
  EXPECT_NEAR(now - captured_at, 40.0, 1e-3);
}

TEST(LocationReadingTest, AReadingPastTheLocatorTimeoutFailsAfterTwentySeconds) {
  // The scenario holds the position back 25 s of clock time. The assertions check that the read
  // then fails as unavailable.
  LocationFixture f(R"({"delayMs":25000})");
  std::optional<base::Expected<model::LocationFix, std::string>> result;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    result = f.read();
    done = true;
  });
  // Advances the clock 1 s per pass until the reader returns. The 1 ms real sleep gives the reader
  // thread time to react to each step, and the loop ends only once the read does.
  while (!done) {
    f.clock.advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  reader.join();
  // Reading result here is ordered after the reader's write by the join.
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), kLocationUnavailable);
}

struct AccessFixture : LocationFixture {
  using LocationFixture::LocationFixture;
  std::mutex tasks_m;
  std::vector<std::function<void()>> main_tasks;  // guarded by tasks_m
  // When false, post_to_main returns false without queuing the task, which the access flow must
  // report as being unable to ask.
  bool schedulable = true;
  LocationAccessDeps deps() {
    // post_to_main queues under tasks_m because the command's thread posts while the test thread
    // drains. The world and clock pointers refer to this fixture, so the deps must not outlive it.
    return LocationAccessDeps{.post_to_main =
                                  [this](std::function<void()> task) {
                                    if (!schedulable) return false;
                                    std::lock_guard lock(tasks_m);
                                    main_tasks.push_back(std::move(task));
                                    return true;
                                  },
                              .world = world.get(),
                              .clock = &clock};
  }
  // The command's blocking part on a thread of its own while the test plays the window
  // thread: it runs what was posted unless `window_runs` is false.
  base::Expected<model::LocationFix, std::string> authorize(bool window_runs = true) {
    std::optional<base::Expected<model::LocationFix, std::string>> result;
    std::mutex m;
    std::thread task([&] {
      auto r = authorize_current_location(deps());
      std::lock_guard lock(m);
      result = std::move(r);
    });
    // Each pass first checks for a result, then takes the queued tasks and runs them outside
    // tasks_m, so a task that posts again does not block on a mutex already held. It then advances
    // the clock 100 ms so that the flow's timed waits move on.
    for (;;) {
      {
        std::lock_guard lock(m);
        if (result) break;
      }
      std::vector<std::function<void()>> tasks;
      {
        std::lock_guard lock(tasks_m);
        // With window_runs false the queue is never drained, so the posted request is never run
        // and the flow can end only when its own wait runs out on the advancing clock.
        if (window_runs) tasks.swap(main_tasks);
      }
      for (auto& t : tasks) t();
      clock.advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
    task.join();
    return std::move(*result);
  }
};

TEST(LocationAccessTest, AllowedDeniedAndEveryFailureOfTheHandOver) {
  {
    // Access is granted after 3 s of clock time, which the 100 ms steps of authorize reach after
    // about thirty passes.
    AccessFixture f(R"({"access":"allowed","accessDelayMs":3000,"position":{"source":"cellular"}})");
    auto fix = f.authorize();
    ASSERT_TRUE(fix) << fix.error();
    EXPECT_EQ(fix->source, model::LocationSource::cellular);
    // The flow must ask for access exactly once.
    EXPECT_EQ(winport::GeolocationSim(*f.world).access_requests(), 1u);
  }
  struct Case {
    const char* name;
    const char* geolocation;
    bool schedulable;
    bool window_runs;
    std::string_view error;
  };
  // Denied and unspecified access both map to the denied text. A refused post maps to cannot-ask,
  // a request never run maps to the access timeout, a failing request call maps to
  // ask-in-foreground, and a failing operation maps to access-failed. Even with access allowed,
  // the acceptance rule still refuses a 200 s old fix.
  const Case cases[] = {
      {"denied", R"({"access":"denied"})", true, true, kLocationDenied},
      {"unspecified", R"({"access":"unspecified"})", true, true, kLocationDenied},
      {"window thread gone", "{}", false, true, kLocationCannotAsk},
      {"window thread never runs it", "{}", true, false, kLocationAccessTimeout},
      {"request call fails", R"({"fail":{"requestAccess":"0x80070005"}})", true, true, kLocationAskInForeground},
      {"operation fails", R"({"fail":{"accessResult":"0x80004004"}})", true, true, kLocationAccessFailed},
      {"allowed, stale fix", R"({"position":{"ageMs":200000}})", true, true, kLocationRejected},
  };
  for (const Case& c : cases) {
    AccessFixture f(c.geolocation);
    f.schedulable = c.schedulable;
    auto fix = f.authorize(c.window_runs);
    ASSERT_FALSE(fix) << c.name;
    EXPECT_EQ(fix.error(), c.error) << c.name;
  }
}

TEST(LocationHelperArgsTest, OnlyTheExactFirstArgumentSelectsTheHelper) {
  using Args = std::vector<std::string>;
  // Only an exact first argument selects the helper. Later arguments are allowed, but the flag in
  // second place, the flag with a value attached, and an empty list do not select it.
  EXPECT_TRUE(selects_location_helper(Args{"--mivora-location-json"}));
  EXPECT_TRUE(selects_location_helper(Args{"--mivora-location-json", "--other"}));
  EXPECT_FALSE(selects_location_helper(Args{"--other", "--mivora-location-json"}));
  EXPECT_FALSE(selects_location_helper(Args{"--mivora-location-json=1"}));
  EXPECT_FALSE(selects_location_helper(Args{}));
}

}  // namespace
}  // namespace quelto::app::integrations
