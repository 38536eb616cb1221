/*
 * Exercises the simulated world: which window is in front as windows are created, destroyed and
 * replaced, foreground hooks on the event thread, the suspend flag, where its folder is made and
 * how a scenario is read from JSON. HookLog gathers hook calls under a mutex and signals a
 * condition variable so tests can wait for a count, and the marker posted with world_.post shows
 * when queued events have been drained.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "base/json/reader.h"
#include "base/thread.h"
#include "winport/tests/test_support.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {
namespace {

// Collects what a foreground hook delivers, and on which thread.
struct HookLog {
  // Guards seen and threads, which add and wait_for touch from different threads.
  std::mutex m;
  std::condition_variable cv;
  std::vector<WindowHandle> seen;
  std::vector<std::string> threads;

  void add(WindowHandle h) {
    std::lock_guard g(m);
    seen.push_back(h);
    // An unnamed thread is logged as "?".
    threads.push_back(base::current_thread_name().value_or("?"));
    cv.notify_all();
  }
  // Waits (bounded against a hang) until `n` calls have arrived.
  std::vector<WindowHandle> wait_for(std::size_t n) {
    std::unique_lock lock(m);
    // After kPatience the calls so far are returned anyway, so a missing call fails the comparison
    // instead of hanging the test.
    cv.wait_for(lock, quelto::testing::kPatience, [&] { return seen.size() >= n; });
    return seen;
  }
};

class WorldTest : public ::testing::Test {
 protected:
  SimWorld world_{default_scenario()};
};

TEST_F(WorldTest, StartsWithTheScenarioApplicationInTheForeground) {
  const WindowHandle fg = world_.foreground();
  ASSERT_NE(fg, 0u);
  auto info = world_.window(fg);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->external);
  EXPECT_EQ(info->exe, default_foreground_app().exe);
  EXPECT_EQ(info->title, default_foreground_app().title);
  EXPECT_EQ(info->class_name, default_foreground_app().class_name);
  // The scenario application runs as a process other than this test.
  EXPECT_NE(info->pid, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(WorldTest, ProgramWindowsComeForwardOnlyWhenAsked) {
  const WindowHandle app = world_.foreground();
  const WindowHandle main = world_.create_window(program_window("main", "Quelto"));
  ASSERT_NE(main, 0u);
  // Creating a program window leaves the foreground where it was.
  EXPECT_EQ(world_.foreground(), app);
  auto info = world_.window(main);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->label, "main");
  EXPECT_FALSE(info->external);
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(info->exe.empty());

  EXPECT_TRUE(world_.set_foreground(main));
  EXPECT_EQ(world_.foreground(), main);
  EXPECT_FALSE(world_.set_foreground(0));
  // Handle 0 and an unknown handle are both refused, and the foreground does not move.
  EXPECT_FALSE(world_.set_foreground(0xdead));
  EXPECT_EQ(world_.foreground(), main);
}

TEST_F(WorldTest, DestroyingTheForegroundWindowHandsItBack) {
  const WindowHandle app = world_.foreground();
  const WindowHandle main = world_.create_window(program_window("main", "Quelto"));
  const WindowHandle capsule = world_.create_window(program_window("ai-capsule", "Capsule"));
  world_.set_foreground(main);
  world_.set_foreground(capsule);
  EXPECT_TRUE(world_.destroy_window(capsule));
  // The foreground returns to main, the window in front before capsule.
  EXPECT_EQ(world_.foreground(), main);
  EXPECT_FALSE(world_.window(capsule));
  // A window already destroyed can be neither destroyed again nor brought forward.
  EXPECT_FALSE(world_.destroy_window(capsule));
  EXPECT_FALSE(world_.set_foreground(capsule));
  // A window that is not in front goes without moving the foreground.
  EXPECT_TRUE(world_.destroy_window(app));
  EXPECT_EQ(world_.foreground(), main);
  EXPECT_TRUE(world_.destroy_window(main));
  // With no windows left, the foreground is 0.
  EXPECT_EQ(world_.foreground(), 0u);
}

TEST_F(WorldTest, ReplacingTheForegroundApplication) {
  const WindowHandle old_app = world_.foreground();
  const WindowHandle main = world_.create_window(program_window("main", "Quelto"));
  world_.set_foreground(main);
  const ForegroundApp word{"C:\\Program Files\\Office\\WINWORD.EXE", "Report.docx - Word", "OpusApp"};
  // The new application replaces the old one's window and is recorded in the scenario.
  const WindowHandle app = world_.set_foreground_app(word);
  EXPECT_NE(app, old_app);
  EXPECT_EQ(world_.foreground(), app);
  EXPECT_FALSE(world_.window(old_app));
  EXPECT_EQ(world_.window(app)->exe, word.exe);
  EXPECT_EQ(world_.scenario().foreground, word);
  // The program's window is next in line.
  world_.destroy_window(app);
  EXPECT_EQ(world_.foreground(), main);
}

TEST_F(WorldTest, ForegroundHookRunsOnTheEventThreadUntilUnhooked) {
  HookLog log;
  ForegroundHook hook = world_.hook_foreground([&](WindowHandle h) { log.add(h); });
  const WindowHandle main = world_.create_window(program_window("main", "Quelto"));
  const WindowHandle app = world_.foreground();
  world_.set_foreground(main);
  // The hook fires on changes only, so exactly two calls are expected.
  world_.set_foreground(main);  // no change, no event
  world_.set_foreground(app);
  EXPECT_EQ(log.wait_for(2), (std::vector<WindowHandle>{main, app}));
  {
    std::lock_guard g(log.m);
    // Hook calls are delivered on the thread named "quelto-sim-events", not the test thread.
    for (const std::string& t : log.threads) EXPECT_EQ(t, "quelto-sim-events");
  }

  hook.unhook();
  world_.set_foreground(main);
  // Anything posted after the unhook runs after this marker task.
  std::promise<void> drained;
  world_.post([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(quelto::testing::kPatience), std::future_status::ready);
  std::lock_guard g(log.m);
  // The set_foreground after unhook delivered nothing.
  EXPECT_EQ(log.seen.size(), 2u);
}

TEST_F(WorldTest, PowerStateIsRecorded) {
  EXPECT_FALSE(world_.suspended());
  world_.suspend();
  EXPECT_TRUE(world_.suspended());
  world_.resume();
  EXPECT_FALSE(world_.suspended());
}

// The folder is made only when folder() is first called, under the runtime directory as "sim-"
// plus the process id, readable by its owner alone.
TEST(WorldFolder, IsMadeOnFirstUse) {
  test_support::RuntimeDirScope runtime;
  test_support::EnvGuard env;
  env.unset("QUELTO_SIM_DIR");
  SimWorld w(default_scenario());
  const auto expected = runtime.runtime() / ("sim-" + std::to_string(::getpid()));
  EXPECT_FALSE(std::filesystem::exists(expected));
  auto folder = w.folder();
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(*folder, expected);
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // QUELTO_SIM_DIR overrides the location, and the directory is made including its missing parent.
  env.set("QUELTO_SIM_DIR", (runtime.xdg() / "named" / "sim").string());
  SimWorld named(default_scenario());
  EXPECT_EQ(*named.folder(), runtime.xdg() / "named" / "sim");
  EXPECT_TRUE(std::filesystem::is_directory(runtime.xdg() / "named" / "sim"));
}

// The JSON keys are camelCase, and "class" fills the foreground window's class name.
TEST(WorldFromScenario, KeepsEveryMember) {
  auto doc = base::json::parse(R"({
    "system": {"windowsVersion": "10.0.22000"},
    "adapter": {"radio": "absent"},
    "remotes": [{"key": "left"}, {"key": "right", "inRange": false}],
    "audioEndpoints": [{"name": "Speakers"}],
    "foreground": {"exe": "C:\\Games\\game.exe", "title": "Game", "class": "GameWnd"}
  })");
  ASSERT_TRUE(doc);
  auto w = SimWorld::from_scenario(*doc);
  ASSERT_TRUE(w) << w.error();
  const Scenario s = (*w)->scenario();
  EXPECT_EQ((*w)->windows_version(), (WindowsVersion{10, 0, 22000}));
  EXPECT_EQ(s.adapter.radio, RadioState::absent);
  ASSERT_EQ(s.remotes.size(), 2u);
  // An explicit "inRange": false is kept for the second remote.
  EXPECT_FALSE(s.remotes[1].in_range);
  ASSERT_EQ(s.audio_endpoints.size(), 1u);
  EXPECT_EQ((*w)->window((*w)->foreground())->exe, "C:\\Games\\game.exe");

  auto bad = base::json::parse(R"({"adapter": {"radio": 1}})");
  ASSERT_TRUE(bad);
  // A radio value that is a number instead of a name makes the whole scenario fail.
  EXPECT_FALSE(SimWorld::from_scenario(*bad));
}

}  // namespace
}  // namespace quelto::winport
