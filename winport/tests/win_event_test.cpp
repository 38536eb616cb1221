// Out-of-context WinEvent hooks and the threads' message queues of the simulation: which
// events reach a hook, that its callbacks run only inside its own thread's PeekMessageW,
// removal, refusals, and posted thread messages.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "winport/messages.h"
#include "winport/sim/system_sim.h"
#include "winport/win_event.h"
#include "test-support/sim/world.h"

namespace quelto::winport {
namespace {

using quelto::testing::ManualWorld;

struct Seen {
  std::uint32_t event = 0;
  WindowHandle hwnd = 0;
  std::int32_t id_object = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

class WinEvents : public ::testing::Test {
 protected:
  // Registers a hook that records what it sees.
  WinEventHook hook(std::uint32_t min, std::uint32_t max, std::uint32_t flags, ProcessId pid = 0) {
    auto h = set_win_event_hook(
        min, max,
        [this](WinEventHookId, std::uint32_t event, WindowHandle hwnd, std::int32_t id_object, std::int32_t,
               std::uint32_t, std::uint32_t) { seen_.push_back({event, hwnd, id_object}); },
        pid, 0, flags, *env_.world);
    EXPECT_TRUE(h);
    return h.value_or(WinEventHook{});
  }

  // Pumps the calling thread's queue as a message loop does.
  std::vector<Msg> pump() {
    std::vector<Msg> got;
    while (auto msg = peek_message(0, 0, 0, kPmRemove, *env_.world)) {
      translate_message(*msg);
      dispatch_message(*msg, *env_.world);
      got.push_back(*msg);
    }
    return got;
  }

  WindowHandle start(const char* image) {
    auto started = sim_.start_process({.image = image});
    EXPECT_TRUE(started);
    return started ? started->window : 0;
  }

  ManualWorld env_;
  SystemSim sim_{*env_.world};
  std::vector<Seen> seen_;
};

TEST_F(WinEvents, CreationOfOtherProcessesWindowsReachesTheHookInsideItsThreadsPump) {
  WinEventHook h = hook(kEventObjectCreate, kEventObjectCreate, kWinEventOutOfContext | kWinEventSkipOwnProcess);
  const WindowHandle chooser = start("C:\\Windows\\System32\\OpenWith.exe");
  env_.world->create_window(program_window("main", "Quelto"));  // this program's own: skipped
  EXPECT_TRUE(seen_.empty());  // nothing runs outside a pump

  // Another thread's pump does not run this thread's callbacks.
  std::thread([&] { peek_message(0, 0, 0, kPmRemove, *env_.world); }).join();
  EXPECT_TRUE(seen_.empty());

  EXPECT_TRUE(pump().empty());  // callbacks are not messages
  EXPECT_EQ(seen_, (std::vector<Seen>{{kEventObjectCreate, chooser, kObjIdWindow}}));

  // Other objects of a window come with their own object id.
  sim_.raise_win_event(kEventObjectCreate, chooser, -4, 1);
  sim_.raise_win_event(kEventObjectDestroy, chooser, kObjIdWindow, 0);  // out of the range
  pump();
  EXPECT_EQ(seen_.back(), (Seen{kEventObjectCreate, chooser, -4}));
  EXPECT_EQ(seen_.size(), 2u);
  EXPECT_TRUE(h.unhook());
}

TEST_F(WinEvents, FiltersByProcessAndOwnProcess) {
  const auto other = sim_.start_process({.image = "C:\\a.exe", .window = false}).value();
  WinEventHook all = hook(kEventObjectCreate, kEventObjectDestroy, kWinEventOutOfContext);
  WinEventHook one = hook(kEventObjectCreate, kEventObjectCreate, kWinEventOutOfContext, other.pid);
  const WindowHandle mine = env_.world->create_window(program_window("main", "Quelto"));
  WindowInfo info;
  info.exe = "C:\\a.exe";
  info.pid = other.pid;
  info.external = true;
  const WindowHandle theirs = env_.world->create_window(info);
  start("C:\\b.exe");
  pump();
  // `all` sees the three windows, `one` only the one of its process.
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_EQ(seen_[0].hwnd, mine);
  std::size_t theirs_seen = 0;
  for (const Seen& s : seen_) theirs_seen += s.hwnd == theirs ? 1 : 0;
  EXPECT_EQ(theirs_seen, 2u);
}

TEST_F(WinEvents, RemovedHooksGetNothingMoreAndCannotBeRemovedTwice) {
  {
    WinEventHook dropped = hook(kEventObjectCreate, kEventObjectCreate, kWinEventSkipOwnProcess);
    EXPECT_EQ(sim_.win_event_hooks(), 1u);
  }
  EXPECT_EQ(sim_.win_event_hooks(), 0u);  // its last copy removed it

  WinEventHook h = hook(kEventObjectCreate, kEventObjectCreate, kWinEventSkipOwnProcess);
  start("C:\\a.exe");
  EXPECT_TRUE(h.unhook());  // the event waiting for it goes with it
  EXPECT_FALSE(h.unhook());
  start("C:\\b.exe");
  pump();
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(sim_.win_event_hooks(), 0u);

  // A callback that removes its own hook gets nothing after it.
  std::optional<WinEventHook> self;
  int calls = 0;
  self = set_win_event_hook(
             kEventObjectCreate, kEventObjectCreate,
             [&](WinEventHookId, std::uint32_t, WindowHandle, std::int32_t, std::int32_t, std::uint32_t,
                 std::uint32_t) {
               ++calls;
               self->unhook();
             },
             0, 0, kWinEventSkipOwnProcess, *env_.world)
             .value();
  start("C:\\c.exe");
  start("C:\\d.exe");
  pump();
  EXPECT_EQ(calls, 1);
}

TEST_F(WinEvents, RefusedRegistrationsAndRemovals) {
  auto noop = [](WinEventHookId, std::uint32_t, WindowHandle, std::int32_t, std::int32_t, std::uint32_t,
                 std::uint32_t) {};
  EXPECT_EQ(set_win_event_hook(kEventObjectDestroy, kEventObjectCreate, noop, 0, 0, 0, *env_.world).error(),
            kErrorInvalidHookFilter);
  EXPECT_EQ(set_win_event_hook(kEventObjectCreate, kEventObjectCreate, noop, 0, 0, kWinEventInContext, *env_.world)
                .error(),
            kErrorHookNeedsHmod);
  OpRule refuse = OpRule::failing("SetWinEventHook", SimFailure::win32_code(kErrorInvalidParameter));
  refuse.times = 1;
  ASSERT_TRUE(env_.sim().add_rule(refuse));
  EXPECT_EQ(set_win_event_hook(kEventObjectCreate, kEventObjectCreate, noop, 0, 0, 0, *env_.world).error(),
            kErrorInvalidParameter);
  EXPECT_EQ(sim_.win_event_hooks(), 0u);

  WinEventHook h = hook(kEventObjectCreate, kEventObjectCreate, 0);
  OpRule keep = OpRule::failing("UnhookWinEvent", SimFailure::win32_code(5));
  keep.times = 1;
  ASSERT_TRUE(env_.sim().add_rule(keep));
  EXPECT_FALSE(h.unhook());
  EXPECT_EQ(sim_.win_event_hooks(), 1u);
  EXPECT_TRUE(h.unhook());
}

TEST_F(WinEvents, PostedThreadMessages) {
  std::uint32_t worker_id = 0;
  std::thread([&] { worker_id = current_thread_id(); }).join();
  EXPECT_EQ(post_thread_message(worker_id, kWmUser, 1, 2, *env_.world).error(), kErrorInvalidThreadId);

  EXPECT_FALSE(peek_message(0, 0, 0, kPmRemove, *env_.world));  // this thread has a queue now
  const std::uint32_t me = current_thread_id();
  ASSERT_TRUE(post_thread_message(me, kWmUser, 1, 2, *env_.world));
  ASSERT_TRUE(post_thread_message(me, kWmUser + 5, 3, 4, *env_.world));
  // A range filter picks the second; without removal it stays.
  EXPECT_EQ(peek_message(0, kWmUser + 1, kWmUser + 9, kPmNoRemove, *env_.world).value().wparam, 3u);
  const auto all = pump();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].message, kWmUser);
  EXPECT_EQ(all[0].lparam, 2);
  EXPECT_EQ(all[1].message, kWmUser + 5);
}

}  // namespace
}  // namespace quelto::winport
