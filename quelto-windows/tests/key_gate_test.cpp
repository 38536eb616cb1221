// The key gate and the voice-key suppressor on the simulated machine: their threads, their
// hooks in the system's chain, the raw-input listener's stamps, the foreground application's
// record of what reached it, and the manual clock for the correlation waits and the
// re-installation timers.

#include "quelto-windows/keys/key_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "quelto-windows/keys/gate_edge_sink.h"
#include "quelto-windows/keys/raw_input_windows.h"
#include "quelto-windows/keys/remote_hid.h"
#include "quelto-windows/keys/voice_key_suppressor.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/thread_message_port.h"
#include "quelto-windows/link/voice_key_state.h"
#include "quelto-windows/platform/windows_platform.h"
#include "test-support/eventually.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"
#include "winport/input.h"
#include "winport/messages.h"
#include "winport/raw_input.h"
#include "winport/sim/input_sim.h"
#include "winport/sim/raw_input_sim.h"
#include "winport/sim/system_sim.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using model::KeyCode;
using model::RemoteButton;
using quelto::testing::eventually;

constexpr std::string_view kGateScenario =
    R"({"remotes": [{"key": "rc1", "address": "e4:aa:ec:12:34:56", "paired": true}]})";
constexpr std::uint16_t kGateVkEnter = 0x0D;
constexpr std::uint16_t kGateVkF5 = 0x74;

std::uint64_t button_bit(RemoteButton b) { return std::uint64_t{1} << static_cast<unsigned>(b); }

struct GateRecord {
  std::mutex m;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard g(m);
    items.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard g(m);
    return std::exchange(items, {});
  }
};

class KeyGateWorldTest : public ::testing::Test {
 protected:
  KeyGateWorldTest() : env_(kGateScenario) {
    base::set_default_clock(&env_.clock);
    reset_voice_key_state_for_tests();
    reset_remote_edges_for_tests();
    reset_gate_edge_sink_for_tests();
    reset_key_gate_cells_for_tests();
    set_message_loop_world_for_tests(env_.world.get());
    install_thread_message_port();
    (void)install_gate_edge_sink([this](bool pressed, std::uint8_t button) {
      edges_.add(std::string(pressed ? "down " : "up ") +
                 std::string(model::kRemoteButtonNames[button]));
    });
    (void)set_shortcut_capture_sink([this](bool pressed, std::optional<KeyCode> key) {
      captured_.add(std::string(pressed ? "down " : "up ") +
                    (key ? std::string(model::kKeyCodeNames[static_cast<std::size_t>(*key)]) : "unrecordable"));
    });
  }
  ~KeyGateWorldTest() override {
    listener_.reset();
    gate_.reset();
    suppressor_.reset();
    set_message_loop_world_for_tests(nullptr);
    reset_voice_key_state_for_tests();
    reset_remote_edges_for_tests();
    reset_gate_edge_sink_for_tests();
    reset_key_gate_cells_for_tests();
    base::set_default_clock(nullptr);
  }

  // The gate, the raw-input listener bound to the remote, and bindings for `bound`.
  void start_gate_with_listener(std::uint64_t bound) {
    gate_ = start_key_gate();
    ASSERT_TRUE(key_gate_state().gate_active.load());
    auto [tx, rx] = base::unbounded_channel<EngineMessage>(base::default_clock());
    engine_rx_ = std::move(rx);
    listener_ = std::make_unique<RawInputWindowsListener>(status_, std::move(tx),
                                                          RawInputListenerOptions{.world = env_.world.get(), .clock = &real_clock_});
    ASSERT_TRUE(listener_->start_listener());
    ASSERT_TRUE(key_gate_state().listener_active.load());
    auto& g = key_gate_state();
    g.bound_mask = bound;
    g.home_tv_mask = bound & 0xC;
    g.mapping_enabled = true;
  }
  void start_suppressor() {
    suppressor_ = start_voice_key_suppressor([this](base::Sender<std::uint32_t> id) {
      run_voice_key_suppressor_thread(std::move(id), *env_.world);
    });
    ASSERT_NE(suppressor_->thread_id(), 0u);
    ASSERT_TRUE(eventually([] { return voice_key_suppressor_state().suppressor_active.load(); }));
  }

  winport::InputSim input() { return winport::InputSim(*env_.world); }
  winport::RawInputSim raw() { return winport::RawInputSim(*env_.world); }
  // The keys the foreground application received, as "down 13" / "up 13".
  std::vector<std::string> typed() {
    std::vector<std::string> out;
    for (const auto& d : input().take_delivered().events) {
      out.push_back(std::string(d.up() ? "up " : "down ") + std::to_string(d.hook_vk) + (d.injected ? " injected" : ""));
    }
    return out;
  }
  // Runs `work` on another thread and moves the manual clock 2 ms at a time whenever
  // `sleeper` waits on it, until the work is done; the milliseconds advanced.
  template <class F>
  std::uint64_t drive(F work, std::string_view sleeper, decltype(work())* result) {
    auto task = quelto::testing::start_task(std::move(work), [this] { env_.clock.advance(1s); });
    std::uint64_t advanced = 0;
    const auto give_up = std::chrono::steady_clock::now() + quelto::testing::kPatience;
    while (!task.ready() && std::chrono::steady_clock::now() < give_up) {
      if (env_.clock.wait_for_sleeper(sleeper, 20ms)) {
        env_.clock.advance(2ms);
        advanced += 2;
      }
    }
    *result = task.get();
    return advanced;
  }
  // The answer of a hook call that a stamp or a guard must wake without the clock moving;
  // one still waiting is let go by its deadline (and fails the test).
  bool answered_at_once(quelto::testing::TestTask<bool>& press) {
    const bool answered = press.wait_for(quelto::testing::kPatience);
    if (!answered) env_.clock.advance(1s);
    EXPECT_TRUE(answered);
    return press.get();
  }

  quelto::testing::ManualWorld env_;
  // The listener's own waits (its start and stop) run in real time.
  base::RealClock real_clock_;
  GateRecord edges_;
  GateRecord captured_;
  std::shared_ptr<KeyGateThread> gate_;
  std::shared_ptr<VoiceKeySuppressor> suppressor_;
  std::shared_ptr<RawInputStatusCell> status_ = std::make_shared<RawInputStatusCell>();
  base::Receiver<EngineMessage> engine_rx_;
  std::unique_ptr<RawInputWindowsListener> listener_;
};

TEST_F(KeyGateWorldTest, ARemoteEnterPairedWithItsReportIsSwallowedAndCounted) {
  start_gate_with_listener(button_bit(RemoteButton::ok));
  // The report first, the key 10 ms later: the listener's stamp is there when the key comes.
  auto press = quelto::testing::start_task([&] {
    base::set_current_thread_name("remote-press");
    return raw().remote_button("rc1", "ok", true, winport::ButtonOrder::hid_first, 10ms).has_value();
  }, [this] { env_.clock.advance(1s); });
  ASSERT_TRUE(eventually([] { return remote_edge_seen_until()[static_cast<std::size_t>(RemoteButton::ok)].load() != 0; }));
  // The clock moves once the remote waits out its spacing, or the wait would start after it.
  ASSERT_TRUE(env_.clock.wait_for_sleeper("remote-press"));
  env_.clock.advance(10ms);
  EXPECT_TRUE(press.get());
  ASSERT_TRUE(raw().remote_button("rc1", "ok", false));

  EXPECT_TRUE(typed().empty());
  EXPECT_EQ(key_gate_state().swallowed_edges.load(), 2u);
  EXPECT_EQ(key_gate_state().leaked_downs.load(), 0u);
  EXPECT_EQ(edges_.take(), (std::vector<std::string>{"down ok", "up ok"}));
  // The swallowed press extended the claim: the computer's Enter within 4 s goes too.
  EXPECT_FALSE(input().physical_key(kGateVkEnter, 0x1C, false));
  EXPECT_FALSE(input().physical_key(kGateVkEnter, 0x1C, true));
  EXPECT_EQ(key_gate_state().swallowed_edges.load(), 4u);
}

TEST_F(KeyGateWorldTest, AKeyboardEnterWithoutAReportPassesAfterTheCorrelationWait) {
  start_gate_with_listener(button_bit(RemoteButton::ok));
  bool delivered = false;
  const std::uint64_t waited =
      drive([&] { return input().physical_key(kGateVkEnter, 0x1C, false); }, "quelto-key-gate", &delivered);
  EXPECT_TRUE(delivered);
  EXPECT_GE(waited, kKeyGateCorrelationWaitMs);
  EXPECT_LE(waited, kKeyGateCorrelationWaitMs + 2);
  // The release passes at once: its press leaked.
  EXPECT_TRUE(input().physical_key(kGateVkEnter, 0x1C, true));
  EXPECT_EQ(typed(), (std::vector<std::string>{"down 13", "up 13"}));
  EXPECT_EQ(key_gate_state().leaked_downs.load(), 1u);
  EXPECT_EQ(key_gate_state().swallowed_edges.load(), 0u);
  EXPECT_TRUE(edges_.take().empty());
}

TEST_F(KeyGateWorldTest, AnEnterIsSwallowedWhenTheRemotesReportArrivesDuringTheWait) {
  start_gate_with_listener(button_bit(RemoteButton::ok));
  // The key reaches the hook first; 20 ms later the remote's HID report (ok held).
  auto press = quelto::testing::start_task([&] { return !input().physical_key(kGateVkEnter, 0x1C, false); }, [this] { env_.clock.advance(1s); });
  ASSERT_TRUE(env_.clock.wait_for_sleeper("quelto-key-gate"));
  env_.clock.advance(20ms);
  const auto remote = raw().remote_interface("rc1");
  ASSERT_TRUE(remote);
  const std::vector<std::uint8_t> report{7, 0, 0, 0, 1, 0, 0, 0, 1, 0x28, 0, 0, 0, 0, 0};
  ASSERT_TRUE(raw().send_block(remote->handle, winport::kRimTypeHid, report).value_or(false));
  // The listener's stamp wakes the waiting hook: swallowed.
  EXPECT_TRUE(answered_at_once(press));
  EXPECT_TRUE(typed().empty());
  EXPECT_EQ(edges_.take(), std::vector<std::string>{"down ok"});
  EXPECT_EQ(key_gate_state().swallowed_edges.load(), 1u);
}

TEST_F(KeyGateWorldTest, UnboundRemoteKeysAndInjectedEventsPassUncounted) {
  start_gate_with_listener(button_bit(RemoteButton::ok));
  // An unbound button: passes, nothing counted.
  ASSERT_TRUE(raw().remote_button("rc1", "left", true));
  // Injected Enter while the remote's claim is fresh, and while capture is on.
  claim_remote_button(RemoteButton::ok, kRemoteClaimWindowMs);
  const winport::Input enter[] = {winport::KeyboardInput{.vk = kGateVkEnter},
                                  winport::KeyboardInput{.vk = kGateVkEnter, .flags = winport::kKeyEventKeyUp}};
  EXPECT_EQ(winport::send_input(enter, *env_.world), 2u);
  ASSERT_TRUE(set_shortcut_capture_active(true));
  EXPECT_EQ(winport::send_input(enter, *env_.world), 2u);
  EXPECT_EQ(typed(), (std::vector<std::string>{"down 37", "down 13 injected", "up 13 injected", "down 13 injected",
                                               "up 13 injected"}));
  EXPECT_EQ(key_gate_state().swallowed_edges.load(), 0u);
  EXPECT_EQ(key_gate_state().leaked_downs.load(), 0u);
  EXPECT_TRUE(captured_.take().empty());
}

TEST_F(KeyGateWorldTest, ShortcutCaptureTakesPhysicalKeysOutOfTheStreamAndReportsThem) {
  start_gate_with_listener(button_bit(RemoteButton::ok));
  // B is held when capture begins: left alone until released once.
  ASSERT_TRUE(input().physical_key(0x42, 0x30, false));
  ASSERT_TRUE(set_shortcut_capture_active(true));
  EXPECT_TRUE(key_gate_state().capture_active.load());
  EXPECT_FALSE(input().physical_key(0xA2, 0x1D, false));  // left control
  EXPECT_FALSE(input().physical_key(0x41, 0x1E, false));
  EXPECT_FALSE(input().physical_key(0x41, 0x1E, true));
  EXPECT_TRUE(input().physical_key(0x42, 0x30, true));
  EXPECT_FALSE(input().physical_key(0x42, 0x30, false));
  // The remote's own key is captured too (capture comes before the attribution).
  ASSERT_TRUE(raw().remote_button("rc1", "ok", true));
  // A key without a KeyCode is swallowed and reported as one that cannot be recorded.
  EXPECT_FALSE(input().physical_key(0x7C, 0x64, false));  // F13
  EXPECT_FALSE(input().physical_key(0x7C, 0x64, true));
  EXPECT_EQ(captured_.take(), (std::vector<std::string>{"down left_control", "down a", "up a", "down b", "down enter",
                                                        "down unrecordable", "up unrecordable"}));
  // Capture off while control is held: its repeat and release go, unreported.
  EXPECT_TRUE(set_shortcut_capture_active(false));
  EXPECT_FALSE(input().physical_key(0xA2, 0x1D, false));
  EXPECT_FALSE(input().physical_key(0xA2, 0x1D, true));
  EXPECT_TRUE(captured_.take().empty());
  EXPECT_EQ(typed(), (std::vector<std::string>{"down 66", "up 66"}));
  EXPECT_TRUE(edges_.take().empty());
}

TEST_F(KeyGateWorldTest, WithTheHookDownCaptureIsRefusedAndRemoteKeysPass) {
  ASSERT_TRUE(env_.sim().add_rule(
      winport::OpRule::failing("SetWindowsHookExW", winport::SimFailure::win32_code(1428)).limit(1)));
  gate_ = start_key_gate();
  EXPECT_FALSE(key_gate_state().gate_active.load());
  EXPECT_NE(gate_->thread_id(), 0u);
  EXPECT_FALSE(set_shortcut_capture_active(true));
  EXPECT_FALSE(key_gate_state().capture_active.load());
  EXPECT_EQ(begin_shortcut_capture().error(), "键盘保护钩子尚未就绪，请稍后重试");
  EXPECT_EQ(input().keyboard_hooks(), 0u);
  EXPECT_TRUE(input().physical_key(kGateVkEnter, 0x1C, false));
  gate_.reset();  // the thread has ended: the stop only joins
}

TEST_F(KeyGateWorldTest, TheHookIsReinstalledEveryTenSecondsAfterWindowsDroppedIt) {
  start_gate_with_listener(button_bit(RemoteButton::menu));
  EXPECT_EQ(input().drop_keyboard_hooks(), 1u);
  // Nothing guards the remote's key now.
  ASSERT_TRUE(raw().remote_button("rc1", "menu", true));
  ASSERT_TRUE(raw().remote_button("rc1", "menu", false));
  EXPECT_EQ(typed(), (std::vector<std::string>{"down 93", "up 93"}));
  env_.clock.advance(9'999ms);
  // The gate's loop has seen the time, and its timer is not due yet.
  ASSERT_TRUE(winport::SystemSim(*env_.world).wait_for_idle_message_loop(gate_->thread_id()));
  EXPECT_EQ(input().keyboard_hooks(), 0u);
  env_.clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return input().keyboard_hooks() == 1u; }));
  // VK_APPS of a bound button is swallowed at once, without a stamp.
  ASSERT_TRUE(raw().remote_button("rc1", "menu", true));
  ASSERT_TRUE(raw().remote_button("rc1", "menu", false));
  EXPECT_TRUE(typed().empty());
  EXPECT_EQ(edges_.take(), (std::vector<std::string>{"down menu", "up menu"}));
}

TEST_F(KeyGateWorldTest, F5IsSwallowedWhileAGuardIsRaisedAndPassesAfterTheLateWaitOtherwise) {
  LinkLogCaptureForTests log;
  start_gate_with_listener(button_bit(RemoteButton::ok));
  start_suppressor();
  ASSERT_EQ(input().keyboard_hooks(), 2u);
  set_voice_key_guard(true);
  // (The listener may log lines of its own meanwhile.)
  const auto lines = log.take();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "suppressor_stats seen=0 swallowed=0 leaked=0 waited_late=0 raw_remote_f5=0 link_guard=false"),
            lines.end());
  // The remote's voice key (F5 without a HID report), and an injected F5: both swallowed.
  ASSERT_TRUE(raw().remote_button("rc1", "voice", true));
  ASSERT_TRUE(raw().remote_button("rc1", "voice", false));
  // The listener's raw F5 packets refresh the tail: let them land before the clock moves.
  ASSERT_TRUE(eventually([] { return voice_key_suppressor_state().raw_remote_f5.load() == 2; }));
  const winport::Input f5[] = {winport::KeyboardInput{.vk = kGateVkF5},
                               winport::KeyboardInput{.vk = kGateVkF5, .flags = winport::kKeyEventKeyUp}};
  EXPECT_EQ(winport::send_input(f5, *env_.world), 2u);
  EXPECT_TRUE(typed().empty());
  auto& s = voice_key_suppressor_state();
  EXPECT_EQ(s.seen.load(), 2u);
  EXPECT_EQ(s.swallowed.load(), 2u);

  // Lowered: the 250 ms tail still guards, then F5 waits 60 ms and passes.
  set_voice_key_guard(false);
  EXPECT_FALSE(input().physical_key(kGateVkF5, 0x3F, false));
  EXPECT_FALSE(input().physical_key(kGateVkF5, 0x3F, true));
  env_.clock.advance(250ms);
  bool delivered = false;
  const std::uint64_t waited =
      drive([&] { return input().physical_key(kGateVkF5, 0x3F, false); }, "quelto-voice-key-suppressor", &delivered);
  EXPECT_TRUE(delivered);
  EXPECT_GE(waited, kVoiceKeyLateWaitMs);
  EXPECT_TRUE(input().physical_key(kGateVkF5, 0x3F, true));
  EXPECT_EQ(typed(), (std::vector<std::string>{"down 116", "up 116"}));
  EXPECT_EQ(s.seen.load(), 4u);
  EXPECT_EQ(s.leaked.load(), 1u);
  EXPECT_EQ(s.waited_late.load(), 0u);
}

TEST_F(KeyGateWorldTest, AGuardRaisedDuringTheWaitSwallowsTheLatePress) {
  start_suppressor();
  auto press = quelto::testing::start_task([&] { return !input().physical_key(kGateVkF5, 0x3F, false); }, [this] { env_.clock.advance(1s); });
  ASSERT_TRUE(env_.clock.wait_for_sleeper("quelto-voice-key-suppressor"));
  env_.clock.advance(30ms);
  // The voice session comes up late: raising its guard wakes the waiting hook.
  set_voice_key_guard(true);
  EXPECT_TRUE(answered_at_once(press));
  EXPECT_FALSE(input().physical_key(kGateVkF5, 0x3F, true));
  auto& s = voice_key_suppressor_state();
  EXPECT_EQ(s.waited_late.load(), 1u);
  EXPECT_EQ(s.swallowed.load(), 1u);
  EXPECT_TRUE(typed().empty());
}

TEST_F(KeyGateWorldTest, RaisingTheGuardReinstallsTheSuppressorsDroppedHook) {
  start_suppressor();
  EXPECT_EQ(input().drop_keyboard_hooks(), 1u);
  set_voice_key_guard(true);
  ASSERT_TRUE(eventually([&] { return input().keyboard_hooks() == 1u; }));
  EXPECT_FALSE(input().physical_key(kGateVkF5, 0x3F, false));
}

// A key whose call already waits for the old hook is answered by it before a re-install
// unhooks it: the system would otherwise skip the old hook and the fresh one, newer than the
// key, never sees it.
TEST_F(KeyGateWorldTest, AKeyWaitingForTheOldHookIsAnsweredBeforeAReinstallUnhooksIt) {
  start_suppressor();
  ASSERT_TRUE(env_.sim().add_rule(winport::OpRule::delayed("SetWindowsHookExW", 100ms).limit(1)));
  set_voice_key_guard(true);
  ASSERT_TRUE(env_.clock.wait_for_sleeper("quelto-voice-key-suppressor"));
  auto press = quelto::testing::start_task([&] { return input().physical_key(kGateVkF5, 0x3F, false); }, [this] { env_.clock.advance(1s); });
  ASSERT_TRUE(env_.clock.wait_for_waiters(2));
  env_.clock.advance(100ms);
  EXPECT_FALSE(press.get());
  EXPECT_TRUE(typed().empty());
  EXPECT_EQ(voice_key_suppressor_state().swallowed.load(), 1u);
  // The old hook goes once the key has been answered.
  EXPECT_TRUE(eventually([&] { return input().keyboard_hooks() == 1u; }));
}

TEST_F(KeyGateWorldTest, TheSuppressorHasItsQueueBeforeItReportsItsId) {
  // The hook installation hangs: the thread has reported its id and waits in the port.
  ASSERT_TRUE(env_.sim().add_rule(winport::OpRule::hanging("SetWindowsHookExW").limit(1)));
  auto started = quelto::testing::start_task([&] {
    return start_voice_key_suppressor(
        [this](base::Sender<std::uint32_t> id) { run_voice_key_suppressor_thread(std::move(id), *env_.world); });
  }, [this] { env_.sim().release_all(); });
  ASSERT_TRUE(env_.sim().wait_for_hung(1));
  suppressor_ = started.get();
  // A stop at this moment finds a queue to post to: its WM_QUIT waits there.
  EXPECT_TRUE(post_thread_message(suppressor_->thread_id(), winport::kWmQuit));
  env_.sim().release_all();
  suppressor_.reset();  // the loop takes the WM_QUIT at once
  EXPECT_TRUE(base::wait_for_live_named_threads("quelto-voice-key-suppressor", 0));
}

TEST_F(KeyGateWorldTest, AStopRepostsAQuitThatWasLost) {
  start_suppressor();
  ASSERT_TRUE(env_.sim().add_rule(
      winport::OpRule::failing("PostThreadMessageW", winport::SimFailure::win32_code(1444)).limit(1)));
  std::promise<std::thread::id> stopper;
  auto stopped = quelto::testing::start_task([&] {
    stopper.set_value(std::this_thread::get_id());
    suppressor_.reset();
  }, [this] { env_.clock.advance(kMessageLoopStopBound); });
  // The first WM_QUIT is lost; the one posted a repost interval later ends the thread, and
  // the stop joins it without the clock moving again.
  auto stopper_id = stopper.get_future();
  ASSERT_EQ(stopper_id.wait_for(quelto::testing::kPatience), std::future_status::ready);
  ASSERT_TRUE(env_.clock.wait_for_sleeper(stopper_id.get()));
  env_.clock.advance(kMessageLoopRepostInterval);
  const bool joined = stopped.wait_for(quelto::testing::kPatience);
  if (!joined) env_.clock.advance(kMessageLoopStopBound);  // let a hung stop give up
  EXPECT_TRUE(joined);
  stopped.get();
  EXPECT_EQ(base::live_named_threads("quelto-voice-key-suppressor"), 0u);
  EXPECT_FALSE(voice_key_suppressor_state().suppressor_active.load());
}

TEST_F(KeyGateWorldTest, AStopGivesUpOnAThreadThatNeverEnds) {
  std::promise<void> release;
  auto stuck = release.get_future().share();
  suppressor_ = start_voice_key_suppressor([stuck](base::Sender<std::uint32_t> id) {
    (void)id.send(4242);
    stuck.wait();
  });
  auto stopped = quelto::testing::start_task([&] { suppressor_.reset(); },
                                             [this] { env_.clock.advance(kMessageLoopStopBound); });
  std::uint64_t advanced = 0;
  const auto give_up = std::chrono::steady_clock::now() + quelto::testing::kPatience;
  while (!stopped.ready() && std::chrono::steady_clock::now() < give_up) {
    if (env_.clock.wait_for_waiters(1, 20ms)) {
      env_.clock.advance(50ms);
      advanced += 50;
    }
  }
  stopped.get();
  EXPECT_GE(advanced, static_cast<std::uint64_t>(kMessageLoopStopBound.count()));
  release.set_value();
  EXPECT_TRUE(base::wait_for_live_named_threads("quelto-voice-key-suppressor", 0));
}

// Decisions the hook makes without the machine: the table of keys, and edge cases of the
// attribution that need no thread (the calling thread's tables).
class KeyGateDecisionTest : public ::testing::Test {
 protected:
  KeyGateDecisionTest() {
    base::set_default_clock(&clock_);
    reset_voice_key_state_for_tests();
    reset_remote_edges_for_tests();
    reset_gate_edge_sink_for_tests();
    reset_key_gate_cells_for_tests();
    auto& g = key_gate_state();
    g.gate_active = true;
    g.mapping_enabled = true;
    g.listener_active = true;
  }
  ~KeyGateDecisionTest() override {
    reset_voice_key_state_for_tests();
    reset_remote_edges_for_tests();
    reset_key_gate_cells_for_tests();
    base::set_default_clock(nullptr);
  }
  static KeyGateEvent key(std::uint32_t vk, std::uint32_t scan, bool pressed, std::uint32_t flags = 0) {
    return KeyGateEvent{.message = pressed ? winport::kWmKeyDown : winport::kWmKeyUp, .vk = vk, .scan = scan,
                        .flags = flags, .time = 0};
  }
  base::ManualClock clock_;
};

TEST_F(KeyGateDecisionTest, KeysOfTheRemoteWithoutAKeyboardTwinAreSwallowedWithoutAStamp) {
  auto& g = key_gate_state();
  g.bound_mask = button_bit(RemoteButton::menu) | button_bit(RemoteButton::power) | button_bit(RemoteButton::back) | button_bit(RemoteButton::home);
  g.home_tv_mask = button_bit(RemoteButton::home);
  EXPECT_TRUE(key_gate_decide(key(0x5D, 0x5D, true)));   // VK_APPS
  EXPECT_TRUE(key_gate_decide(key(0x5F, 0x5E, true)));   // VK_SLEEP
  EXPECT_TRUE(key_gate_decide(key(0xFF, 0x6A, true)));   // back by scan code
  EXPECT_FALSE(key_gate_decide(key(0xFF, 0x11, false)));  // 0xFF with another scan code: not the remote's
  // Home only while a Xiaomi remote is linked (otherwise it waits for a stamp).
  g.xiaomi_linked = true;
  EXPECT_TRUE(key_gate_decide(key(0x24, 0x47, true)));
  EXPECT_EQ(g.swallowed_edges.load(), 4u);
  EXPECT_TRUE(key_gate_decide(key(0x5D, 0x5D, false)));
  EXPECT_EQ(g.swallowed_edges.load(), 5u);
}

TEST_F(KeyGateDecisionTest, ReleasesFollowTheirPressAndTheGateConditions) {
  auto& g = key_gate_state();
  g.bound_mask = button_bit(RemoteButton::ok);
  claim_remote_button(RemoteButton::ok, kRemoteClaimWindowMs);
  EXPECT_TRUE(key_gate_decide(key(0x0D, 0x1C, true)));
  // The bindings went off before the release: it passes, and its entry stays.
  g.mapping_enabled = false;
  EXPECT_FALSE(key_gate_decide(key(0x0D, 0x1C, false)));
  g.mapping_enabled = true;
  EXPECT_TRUE(key_gate_decide(key(0x0D, 0x1C, false)));
  EXPECT_FALSE(key_gate_decide(key(0x0D, 0x1C, false)));  // nothing left for a second release
  // Disabled bindings, listener off, unbound button, zero mask: passes, uncounted.
  const auto before = g.swallowed_edges.load();
  g.listener_active = false;
  EXPECT_FALSE(key_gate_decide(key(0x0D, 0x1C, true)));
  g.listener_active = true;
  g.bound_mask = button_bit(RemoteButton::back);
  EXPECT_FALSE(key_gate_decide(key(0x0D, 0x1C, true)));
  g.bound_mask = 0;
  EXPECT_FALSE(key_gate_decide(key(0x5D, 0x5D, true)));
  EXPECT_EQ(g.swallowed_edges.load(), before);
  EXPECT_EQ(g.leaked_downs.load(), 0u);
}

TEST_F(KeyGateDecisionTest, ALeakedPressKeepsItsReleasePassingThroughSwallowedRepeats) {
  auto& g = key_gate_state();
  g.bound_mask = button_bit(RemoteButton::ok);
  auto leaked = quelto::testing::start_task([] {
    // The decision tables are per thread: this thread plays the gate's.
    const bool first = key_gate_decide(key(0x0D, 0x1C, true));
    claim_remote_button(RemoteButton::ok, kRemoteClaimWindowMs);
    const bool repeat = key_gate_decide(key(0x0D, 0x1C, true));
    const bool release = key_gate_decide(key(0x0D, 0x1C, false));
    return std::vector<bool>{first, repeat, release};
  }, [this] { clock_.advance(1s); });
  const auto give_up = std::chrono::steady_clock::now() + quelto::testing::kPatience;
  while (!leaked.ready() && std::chrono::steady_clock::now() < give_up) {
    if (clock_.wait_for_waiters(1, 20ms)) clock_.advance(2ms);
  }
  EXPECT_EQ(leaked.get(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(g.leaked_downs.load(), 1u);
  EXPECT_EQ(g.swallowed_edges.load(), 1u);
}

TEST(VirtualKeyToKeyCode, MapsTheTableAndSidesTheGenericModifiers) {
  struct Case {
    std::uint32_t vk;
    std::uint32_t scan;
    bool extended;
    std::optional<KeyCode> key;
  };
  const Case cases[] = {
      {0x08, 0, false, KeyCode::backspace},    {0x0D, 0x1C, false, KeyCode::enter},
      {0x10, 0x2A, false, KeyCode::left_shift}, {0x10, 0x36, false, KeyCode::right_shift},
      {0x11, 0x1D, false, KeyCode::left_control}, {0x11, 0x1D, true, KeyCode::right_control},
      {0x12, 0x38, false, KeyCode::left_alt},  {0x12, 0x38, true, KeyCode::right_alt},
      {0x2E, 0, true, KeyCode::delete_},       {0x30, 0, false, KeyCode::digit0},
      {0x39, 0, false, KeyCode::digit9},       {0x41, 0, false, KeyCode::a},
      {0x5A, 0, false, KeyCode::z},            {0x5C, 0, true, KeyCode::right_windows},
      {0x5D, 0, true, KeyCode::apps},          {0x70, 0, false, KeyCode::f1},
      {0x7B, 0, false, KeyCode::f12},          {0xA5, 0, true, KeyCode::right_alt},
      {0xAE, 0, false, KeyCode::volume_down},  {0xB0, 0, false, KeyCode::media_next},
      {0xB1, 0, false, KeyCode::media_prev},   {0xB3, 0, false, KeyCode::media_play_pause},
      {0x7C, 0, false, std::nullopt},          {0x60, 0, false, std::nullopt},
      {0xB2, 0, false, std::nullopt},          {0xFF, 0x6A, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(virtual_key_to_key_code(c.vk, c.scan, c.extended), c.key) << std::hex << c.vk;
  }
}

}  // namespace
}  // namespace quelto::windows
