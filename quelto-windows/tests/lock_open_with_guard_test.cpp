// The open-with guard over a simulated world on a manual clock: arming with and without a
// Tv press, the protocol chooser ended inside the guard's window and left alone outside it
// or outside the system folder, extension by a later arming, and each failed outcome.

#include "quelto-windows/input/lock_open_with_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "winport/process_handle.h"
#include "winport/sim/system_sim.h"
#include "winport/win_event.h"
#include "test-support/eventually.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using quelto::testing::ManualWorld;
using winport::OpRule;
using winport::SimFailure;

// These are the exact lines the guard passes to its log callback. Tests compare whole lines, so
// any change to the guard's field names or field order has to be matched here. The 15000 ms
// lifetime is the same window that EndsTheChooserWithinItsWindowOnly checks through deadline_ms.
constexpr const char* kGuardReady = "open_with_guard phase=ready terminal_result=passed lifetime_ms=15000";
constexpr const char* kGuardSkipped = "open_with_guard phase=skipped reason=no_tv_since_last_lock";
// This line is logged when start runs while a guard thread is still live. In that case the running
// guard's deadline is pushed out and no second thread is spawned.
constexpr const char* kGuardAlreadyActive = "open_with_guard phase=ready terminal_result=passed reason=already_active";
constexpr const char* kGuardIntercepted =
    "open_with_guard phase=intercepted terminal_result=passed target_kind=system_protocol_chooser";
constexpr const char* kGuardCompleted = "open_with_guard phase=completed terminal_result=passed reason=window_elapsed";
// This path lies in the sim's default system folder, so a guard intercepts it unless the test
// moves that folder.
constexpr const char* kGuardChooser = "C:\\Windows\\System32\\OpenWith.exe";

// The table shows the matching rules: case is ignored for ASCII only, '/' counts as '\\', and a
// trailing separator on the folder is ignored. The file must sit directly in the given folder and
// be named exactly OpenWith.exe, and an empty folder matches nothing.
TEST(SystemProtocolChooser, OnlyOpenWithDirectlyInsideTheSystemFolder) {
  struct Case {
    const char* path;
    const char* system_directory;
    bool chooser;
  };
  for (const Case& c : std::vector<Case>{
           {"C:\\Windows\\System32\\OpenWith.exe", "C:\\Windows\\System32", true},
           {"c:\\windows\\system32\\OPENWITH.EXE", "C:\\Windows\\System32", true},
           {"C:/Windows/System32/OpenWith.exe", "C:\\Windows\\System32\\", true},
           {"D:\\Win\\Sys\\openwith.exe", "D:\\Win\\Sys", true},
           {"C:\\Windows\\System32\\OpenWith.exe", "D:\\Win\\Sys", false},  // a System32 that is not the system folder
           {"C:\\Other\\System32\\OpenWith.exe", "C:\\Windows\\System32", false},
           {"C:\\Windows\\SysWOW64\\OpenWith.exe", "C:\\Windows\\System32", false},
           {"C:\\Windows\\System32\\sub\\OpenWith.exe", "C:\\Windows\\System32", false},
           {"C:\\Users\\me\\Downloads\\OpenWith.exe", "C:\\Windows\\System32", false},
           {"C:\\Windows\\System32\\OpenWith.exe.bak", "C:\\Windows\\System32", false},
           {"C:\\Windows\\System32\\notepad.exe", "C:\\Windows\\System32", false},
           {"OpenWith.exe", "", false},
           // Only ASCII letters fold: a dotless capital I is another letter.
           {"C:\\Windows\\System32\\OPENW\xC4\xB0TH.EXE", "C:\\Windows\\System32", false},
       }) {
    EXPECT_EQ(is_system_protocol_chooser(c.path, c.system_directory), c.chooser) << c.path << " in "
                                                                                    << c.system_directory;
  }
}

// The lines a guard logs, from any thread.
class GuardLogLines {
 public:
  // Locking is needed because the guard's own thread calls add while the test thread calls take.
  void add(std::string line) {
    std::lock_guard g(m_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard g(m_);
    // The list is swapped out for an empty one, so each take returns only the lines logged since
    // the previous take; the tests check the log one step at a time this way.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Members are built in declaration order, so env_ exists before sim_ and guard_ take references to
// its world and clock. The destructor body runs before any member is destroyed.
class OpenWithGuardTest : public ::testing::Test {
 protected:
  ~OpenWithGuardTest() override {
    // Run every guard out to its deadline, so no thread outlives the world and the clock.
    env_.sim().release_all();
    // The loop runs for at most 100 rounds. Each round waits for the guard thread to sleep and
    // then jumps 30 s, which clears even an extended deadline such as 25 s in a single round. It
    // stops as soon as no thread with the guard's name is live.
    for (int i = 0; i < 100 && base::live_named_threads(kOpenWithGuardThreadName) > 0; ++i) {
      env_.clock.wait_for_sleeper(kOpenWithGuardThreadName, 100ms);
      env_.clock.advance(30s);
    }
    EXPECT_TRUE(base::wait_for_live_named_threads(kOpenWithGuardThreadName, 0));
  }

  // Lets the guard thread take one pass of its message pump (5 ms).
  void pump_once() {
    // The first wait makes sure the guard is asleep before the clock moves. The 5 ms advance wakes
    // it for one pass over the queued events. The second wait lets that pass finish before the
    // test inspects any process.
    ASSERT_TRUE(env_.clock.wait_for_sleeper(kOpenWithGuardThreadName));
    env_.clock.advance(5ms);
    ASSERT_TRUE(env_.clock.wait_for_sleeper(kOpenWithGuardThreadName));
  }

  // Moves the clock on by `d` while the guard runs, one step.
  void elapse(base::Clock::Duration d) {
    // Waiting first means a thread already sleeping on the clock sees the whole advance in one
    // wake-up.
    ASSERT_TRUE(env_.clock.wait_for_sleeper(kOpenWithGuardThreadName));
    env_.clock.advance(d);
  }

  // The guard's thread has ended (its deadline passed).
  void wait_until_ended() {
    // This waits for the guard thread to exit, then checks that the guard no longer reports itself
    // active.
    ASSERT_TRUE(base::wait_for_live_named_threads(kOpenWithGuardThreadName, 0));
    EXPECT_FALSE(guard_.active());
  }

  // This is the sequence for a lock that follows a Tv press. start consumes the flag, as the first
  // test shows.
  void arm() {
    guard_.set_tv_pressed_since_lock();
    guard_.start();
  }

  winport::StartedProcess start(const char* image) {
    // Every simulated process gets a window of class OpenWith, so only the image path and the
    // system folder decide whether it is a chooser.
    auto started = sim_.start_process({.image = image, .class_name = "OpenWith"});
    EXPECT_TRUE(started) << started.error();
    // If the start fails, a default StartedProcess is returned after the failed expectation, so
    // the test can carry on.
    return started.value_or(winport::StartedProcess{});
  }

  bool running(winport::ProcessId pid) {
    // Returns false both for a pid the sim does not know and for a process that has stopped.
    auto p = sim_.process(pid);
    return p && p->running;
  }

  ManualWorld env_;
  winport::SystemSim sim_{*env_.world};
  GuardLogLines lines_;
  OpenWithGuard guard_{*env_.world, env_.clock, [this](std::string line) { lines_.add(std::move(line)); }};
};

// The flag comes from set_tv_pressed_since_lock; without it, start logs skipped and spawns no
// thread.
TEST_F(OpenWithGuardTest, ArmingWithoutATvPressIsSkippedAndStartsNoThread) {
  guard_.start();
  EXPECT_EQ(lines_.take(), std::vector<std::string>{kGuardSkipped});
  EXPECT_EQ(base::live_named_threads(kOpenWithGuardThreadName), 0u);
  EXPECT_FALSE(guard_.active());

  // One Tv press covers one lock only.
  arm();
  // arm's own start has already used up the press, so this call is skipped even though the first
  // guard is still running.
  guard_.start();
  EXPECT_EQ(lines_.take(), (std::vector<std::string>{kGuardReady, kGuardSkipped}));
  EXPECT_FALSE(guard_.tv_pressed_since_lock());
}

TEST_F(OpenWithGuardTest, EndsTheChooserWithinItsWindowOnly) {
  arm();
  EXPECT_EQ(lines_.take(), std::vector<std::string>{kGuardReady});
  EXPECT_TRUE(guard_.active());
  EXPECT_EQ(guard_.deadline_ms(), guard_.now_ms() + 15000);

  // At 14 s the window is still open, and four processes start: only one of them sits in the
  // system folder under the chooser's name.
  elapse(14s);
  const auto chooser = start(kGuardChooser);
  const auto elsewhere = start("C:\\Users\\me\\Downloads\\OpenWith.exe");
  const auto other_system32 = start("C:\\Other\\System32\\OpenWith.exe");
  const auto notepad = start("C:\\Windows\\System32\\notepad.exe");
  pump_once();
  EXPECT_EQ(lines_.take(), std::vector<std::string>{kGuardIntercepted});
  const auto ended = sim_.process(chooser.pid).value();
  EXPECT_TRUE(ended.terminated);
  EXPECT_EQ(ended.exit_code, 0u);
  // Zero open handles means the guard closed the handle it used to end the process.
  EXPECT_EQ(ended.open_handles, 0u);
  EXPECT_FALSE(env_.world->window(chooser.window));
  for (const auto& p : {elsewhere, other_system32, notepad}) {
    EXPECT_TRUE(running(p.pid)) << p.pid;
    EXPECT_EQ(sim_.process(p.pid)->open_handles, 0u);
  }

  // At the deadline the hook goes; a chooser started afterwards stays.
  elapse(1s);
  wait_until_ended();
  EXPECT_EQ(lines_.take(), std::vector<std::string>{kGuardCompleted});
  // A hook count of zero shows the guard unhooked before its thread ended.
  EXPECT_EQ(sim_.win_event_hooks(), 0u);
  const auto late = start(kGuardChooser);
  EXPECT_TRUE(running(late.pid));
}

TEST_F(OpenWithGuardTest, TheSystemFolderDecidesNotTheWindirVariable) {
  // The value is copied into a string because a later setenv may invalidate the pointer that
  // getenv returned. It is restored at the end so other tests see the original value.
  const char* saved = ::getenv("WINDIR");
  const std::optional<std::string> windir = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("WINDIR", "C:\\Windows", 1);
  sim_.set_system_directory("D:\\Win\\Sys");
  arm();
  const auto usual = start(kGuardChooser);  // where WINDIR would point
  // The case differs from the system folder's spelling, but the path still matches because ASCII
  // case is ignored.
  const auto moved = start("d:\\win\\sys\\OPENWITH.EXE");
  pump_once();
  EXPECT_TRUE(running(usual.pid));
  EXPECT_FALSE(running(moved.pid));
  if (windir) {
    ::setenv("WINDIR", windir->c_str(), 1);
  } else {
    ::unsetenv("WINDIR");
  }
}

// A chooser that already exists is never enumerated. Only an object-create event whose object id
// is the window id triggers the check; an event for any other object of the same window is
// ignored.
TEST_F(OpenWithGuardTest, OnlyWindowObjectsCount) {
  const auto chooser = start(kGuardChooser);  // before the guard: not seen
  arm();
  pump_once();
  EXPECT_TRUE(running(chooser.pid));
  sim_.raise_win_event(winport::kEventObjectCreate, chooser.window, -4, 0);  // the caret of its window
  pump_once();
  EXPECT_TRUE(running(chooser.pid));
  sim_.raise_win_event(winport::kEventObjectCreate, chooser.window, winport::kObjIdWindow, 0);
  pump_once();
  EXPECT_FALSE(running(chooser.pid));
}

// The manual clock reads 0 at the first arming, so the deadline starts at 15000 ms. Arming again
// at 10000 ms moves it to 10000 + 15000 = 25000 ms on the same thread.
TEST_F(OpenWithGuardTest, ASecondArmingExtendsTheRunningGuard) {
  arm();
  elapse(10s);
  arm();
  EXPECT_EQ(lines_.take(), (std::vector<std::string>{kGuardReady, kGuardAlreadyActive}));
  EXPECT_EQ(base::live_named_threads(kOpenWithGuardThreadName), 1u);
  EXPECT_EQ(guard_.deadline_ms(), 25000u);

  // A chooser started at 24 s is still inside the extended window. The next second reaches 25 s
  // and ends the guard.
  elapse(14s);  // 24 s after the first arming
  const auto chooser = start(kGuardChooser);
  pump_once();
  EXPECT_FALSE(running(chooser.pid));
  elapse(1s);
  wait_until_ended();
  EXPECT_EQ(lines_.take(), (std::vector<std::string>{kGuardIntercepted, kGuardCompleted}));

  // Once ended, the next arming starts a new guard.
  arm();
  EXPECT_EQ(lines_.take(), std::vector<std::string>{kGuardReady});
}

// The sim fails the hook call, so the guard logs a failed ready line and its thread exits. The Tv
// press is consumed all the same, so a later start without a new press is skipped.
TEST_F(OpenWithGuardTest, ARefusedHookEndsTheGuardAndUsesUpTheTvPress) {
  ASSERT_TRUE(env_.sim().add_rule(OpRule::failing("SetWinEventHook", SimFailure::win32_code(5))));
  arm();
  EXPECT_EQ(lines_.take(),
            std::vector<std::string>{"open_with_guard phase=ready terminal_result=failed error_domain=win32 "
                                     "error_code=hook_registration_failed retryable=true"});
  wait_until_ended();
  EXPECT_FALSE(guard_.tv_pressed_since_lock());
}

TEST_F(OpenWithGuardTest, AThreadThatCannotStartLeavesTheGuardIdle) {
  {
    // The spawn failure applies only inside this block, so the arm after it gets a working thread.
    base::ThreadSpawnFailureForTests no_threads{std::string(kOpenWithGuardThreadName)};
    arm();
  }
  EXPECT_EQ(lines_.take(), std::vector<std::string>{"open_with_guard phase=ready terminal_result=failed "
                                                    "error_domain=thread error_code=spawn_failed retryable=true"});
  EXPECT_FALSE(guard_.active());
  arm();
  EXPECT_EQ(lines_.take(), std::vector<std::string>{kGuardReady});
}

TEST_F(OpenWithGuardTest, TheLockWaitsAtMostHalfASecondForASlowGuard) {
  ASSERT_TRUE(env_.sim().add_rule(OpRule::hanging("SetWinEventHook")));
  guard_.set_tv_pressed_since_lock();
  // start blocks on the manual clock until the guard reports ready. It therefore runs on its own
  // thread while this thread drives the clock.
  quelto::testing::JoiningThread locker([&] { guard_.start(); }, [this] { env_.clock.advance(1s); });
  ASSERT_TRUE(env_.clock.wait_for_sleeper(locker.get_id()));
  // At 499 ms start is still waiting; the extra 1 ms reaches the 500 ms limit and start returns
  // with ready_timeout.
  env_.clock.advance(499ms);
  ASSERT_TRUE(env_.clock.wait_for_sleeper(locker.get_id()));  // still waiting
  env_.clock.advance(1ms);
  ASSERT_TRUE(locker.join());
  EXPECT_EQ(lines_.take(), std::vector<std::string>{"open_with_guard phase=ready terminal_result=failed "
                                                    "error_domain=thread error_code=ready_timeout retryable=true"});

  // The slow guard registers late and still runs to its deadline.
  EXPECT_TRUE(guard_.active());
  env_.sim().release_all();
  // The hook is registered on the guard thread after the release, so this polls in real time
  // rather than on the clock.
  ASSERT_TRUE(quelto::testing::eventually([&] { return sim_.win_event_hooks() == 1; }));
  const auto chooser = start(kGuardChooser);
  pump_once();
  EXPECT_FALSE(running(chooser.pid));
  // Its deadline was set when start ran, and 15 s more goes past it.
  elapse(15s);
  wait_until_ended();
  EXPECT_EQ(lines_.take(), (std::vector<std::string>{kGuardIntercepted, kGuardCompleted}));
}

// For each case one call is made to fail. The chooser survives and no handle is left open. Only a
// failed TerminateProcess logs anything, a failed intercept line. Each round clears the rules and
// runs the guard out, so the next round arms a fresh guard.
TEST_F(OpenWithGuardTest, ChoosersThatCannotBeOpenedReadOrEndedAreLeftAlone) {
  struct Case {
    const char* call;
    std::vector<std::string> lines;
  };
  for (const Case& c : std::vector<Case>{
           {"OpenProcess", {}},
           {"QueryFullProcessImageNameW", {}},
           {"GetWindowThreadProcessId", {}},
           {"TerminateProcess",
            {"open_with_guard phase=intercepted terminal_result=failed target_kind=system_protocol_chooser"}},
       }) {
    arm();
    // This discards the ready line so only the lines from this case are compared.
    lines_.take();
    ASSERT_TRUE(env_.sim().add_rule(OpRule::failing(c.call, SimFailure::win32_code(5))));
    const auto chooser = start(kGuardChooser);
    pump_once();
    EXPECT_TRUE(running(chooser.pid)) << c.call;
    EXPECT_EQ(sim_.process(chooser.pid)->open_handles, 0u) << c.call;
    EXPECT_EQ(lines_.take(), c.lines) << c.call;
    env_.sim().clear_rules();
    elapse(15s);
    wait_until_ended();
    lines_.take();
  }
  // A chooser running above the program's integrity level cannot be opened to be ended.
  arm();
  auto admin = sim_.start_process({.image = kGuardChooser, .elevated = true});
  ASSERT_TRUE(admin);
  pump_once();
  // This guard is left running; the fixture's destructor runs it out.
  EXPECT_TRUE(running(admin->pid));
}

TEST_F(OpenWithGuardTest, AHookThatCannotBeRemovedIsReported) {
  arm();
  // The rule is added after arming, so only the unhook at the deadline fails.
  ASSERT_TRUE(env_.sim().add_rule(OpRule::failing("UnhookWinEvent", SimFailure::win32_code(5))));
  elapse(15s);
  wait_until_ended();
  EXPECT_EQ(lines_.take(),
            (std::vector<std::string>{kGuardReady, "open_with_guard phase=completed terminal_result=failed "
                                              "reason=window_elapsed"}));
  EXPECT_EQ(sim_.win_event_hooks(), 0u);  // gone with its thread
}

}  // namespace
}  // namespace quelto::windows
