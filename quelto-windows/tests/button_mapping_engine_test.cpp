// The mapping engine on its own thread, on the manual clock, with a fake key gate (its own
// KeyGateState), a recording action runner and its own alarm cache. Each step sends
// messages and then settles: a scene request whose commit refuses is answered only after
// everything sent before it was handled, and changes nothing.

#include "quelto-windows/keys/button_mapping_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quelto-windows/keys/gate_edge_sink.h"
#include "test-support/eventually.h"
#include "test-support/joining_thread.h"

namespace quelto::windows::engine_test {
namespace {

using model::ButtonAction;
using model::ButtonActionsCells;
using model::ButtonEvent;
using model::ButtonMappings;
using model::ButtonTrigger;
using model::FiredGesture;
using model::KeyCode;
using model::RemoteButton;
using quelto::testing::eventually;
using std::chrono::milliseconds;

// Tests the button mapping engine from outside. Each test starts it through the fixture with a
// manual clock, a key gate state the test owns, a runner that records instead of injecting, and
// sinks that record edges and gestures. Messages go in through the engine's sender, and settle and
// advance let the engine catch up before the test reads the recorders, status or log. The tests
// cover merging input sources into edges, which fired gestures reach the runner, resets, scene
// switches and their time limits, alarm confirmation, the lock chord, launches off the engine
// thread and the process-wide gate edge sink.
constexpr std::uint32_t kWmKeyDown = 0x0100;
constexpr std::uint32_t kWmKeyUp = 0x0101;
constexpr std::uint16_t kVkReturn = 0x0D;
constexpr std::uint16_t kVkUp = 0x26;

// Builds a shortcut action whose chord holds the given keys in the given order.
ButtonAction shortcut(std::vector<KeyCode> keys) { return model::ShortcutAction{model::KeyChord{std::move(keys)}}; }
const ButtonAction kEnter = shortcut({KeyCode::enter});
const ButtonAction kLock = shortcut({KeyCode::left_windows, KeyCode::l});

// A latch a fake step blocks on until the test opens it.
class Latch {
 public:
  // Sets waiting_ before blocking, so a test polling waiting() knows the blocked thread has
  // arrived. If open() already ran, the wait returns at once.
  void wait() {
    std::unique_lock lock(m_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool waiting() {
    std::lock_guard lock(m_);
    return waiting_;
  }
  // open_ is never reset, so every later wait on this latch passes straight through.
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  bool waiting_ = false;
};

// Passes strings from the engine thread, its sinks and launch threads to the test under a lock.
// take empties the list so each check sees only what happened since the previous take; peek and
// contains leave the items in place.
class Recorder {
 public:
  void add(std::string s) {
    std::lock_guard lock(m_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m_);
    return std::exchange(items_, {});
  }
  std::vector<std::string> peek() {
    std::lock_guard lock(m_);
    return items_;
  }
  bool contains(const std::string& s) {
    std::lock_guard lock(m_);
    return std::find(items_.begin(), items_.end(), s) != items_.end();
  }

 private:
  std::mutex m_;
  std::vector<std::string> items_;
};

class MappingEngineTest : public ::testing::Test {
 protected:
  // Every test starts with the key gate reporting active; tests close it by clearing gate_active.
  void SetUp() override { gate_.gate_active = true; }
  void TearDown() override {
    // The engine runs its own thread, so it is stopped here even when a test fails before stopping
    // it.
    if (engine_) engine_->stop();
  }

  // Each callback first records a readable line in injected_ and only then fails if fail_input_ is
  // set, so an attempted action shows up even when it fails.
  InputActionRunner runner() {
    InputActionRunner r;
    r.run_shortcut = [this](const model::KeyChord& c) -> ActionOutcome {
      injected_.add("shortcut " + model::debug_text(c));
      if (fail_input_) return base::fail(std::string("SendInput failed: refused"));
      return {};
    };
    r.run_scroll = [this](model::ScrollDirection d, std::uint16_t steps) -> ActionOutcome {
      injected_.add("scroll " + std::string(model::debug_name(d)) + " " + std::to_string(steps));
      if (fail_input_) return base::fail(std::string("SendInput failed: refused"));
      return {};
    };
    r.run_mouse_click = [this](model::MouseClickKind k) -> ActionOutcome {
      injected_.add("click " + std::string(model::debug_name(k)));
      if (fail_input_) return base::fail(std::string("SendInput failed: refused"));
      return {};
    };
    r.run_mouse_move = [this](model::MoveDirection d, std::uint16_t distance) -> ActionOutcome {
      injected_.add("move " + std::string(model::debug_name(d)) + " " + std::to_string(distance));
      if (fail_input_) return base::fail(std::string("SendInput failed: refused"));
      return {};
    };
    r.run_open_app = [this](std::string target) -> ActionOutcome {
      // The open-app callback blocks on launch_latch_ before recording, so a hung launch adds
      // nothing to injected_ until the test opens the latch.
      if (launch_latch_) launch_latch_->wait();
      injected_.add("open " + target);
      if (fail_input_) return base::fail(std::string("找不到应用"));
      return {};
    };
    return r;
  }

  void start(ButtonMappings m, EngineKind kind = EngineKind::xiaomi) {
    MappingEngineOptions o;
    o.kind = kind;
    o.runner = runner();
    o.voice_usage = usage_;
    o.edge_status = status_;
    // Only the Return and Up virtual keys map to buttons; keyboard records of any other key reach
    // no button.
    o.keys.for_key = [](std::uint16_t, std::uint16_t vk) -> std::optional<RemoteButton> {
      if (vk == kVkReturn) return RemoteButton::ok;
      if (vk == kVkUp) return RemoteButton::up;
      return std::nullopt;
    };
    // Likewise only these two usages map to ok and up; any other usage, such as the 0x4A one test
    // sends, maps to no button.
    o.keys.for_hid_usage = [](std::uint16_t usage) -> std::optional<RemoteButton> {
      if (usage == 0x28) return RemoteButton::ok;
      if (usage == 0x52) return RemoteButton::up;
      return std::nullopt;
    };
    o.clock = &clock_;
    o.gate = &gate_;
    o.alarm = &alarm_;
    o.tv_pressed = [this] { ++tv_presses_; };
    o.log = [this](std::string line) { log_.add(std::move(line)); };
    // Keeps this engine off the process-wide gate edge sink; gate edges reach it only as GateEdge
    // messages sent by the test. The last test covers the global sink on its own.
    o.install_gate_edge_sink = false;
    engine_ = start_button_mapping_engine(std::move(o));
    ASSERT_TRUE(engine_->has_thread());
    engine_->add_edge_sink([this](const ButtonEvent& e) {
      // When edge_latch_ is set, the engine thread itself blocks here, so tests can hold the
      // engine in the middle of handling an edge.
      if (edge_latch_) edge_latch_->wait();
      edges_.add(std::string(model::wire_name(e.button)) + (e.is_pressed ? "+" : "-"));
    });
    engine_->add_gesture_sink([this](const FiredGesture& g) {
      gestures_.add(std::string(model::wire_name(g.button)) + ":" + std::string(model::wire_name(g.trigger)));
    });
    engine_->install_mappings(std::move(m));
    settle();
    // Drops the lines from startup and the first install so each test's log checks see only its
    // own lines.
    log_.take();
  }

  // Everything sent so far has been handled once this returns.
  void settle() {
    // The commit returns a message, which the engine takes as a refusal, so this round trip
    // changes no mappings. Receiving its answer shows that everything sent earlier has been
    // handled. Anything but a refusal fails the test.
    auto r = engine_->request_scene(ButtonMappings{}, [] { return std::optional<std::string>("sync"); });
    ASSERT_FALSE(r);
  }
  // Moves time on and waits until the engine has handled it.
  void advance(int ms) {
    // Waiting until the engine thread sleeps on the clock again means every deadline up to the new
    // time has been polled and its action run.
    clock_.advance(milliseconds(ms));
    ASSERT_TRUE(clock_.wait_for_sleeper(kXiaomiEngineThreadName));
  }
  void send(EngineMessage m) { ASSERT_TRUE(engine_->sender().send(std::move(m))); }
  void gate_edge(RemoteButton b, bool down) { send(GateEdge{.button = b, .is_pressed = down}); }
  // A full press: both edges, then settle, so the down's immediate triggers and the release are
  // handled before the caller looks.
  void press(RemoteButton b) {
    gate_edge(b, true);
    gate_edge(b, false);
    settle();
  }

  base::ManualClock clock_;
  KeyGateState gate_;
  AlarmConfirmationCache alarm_;
  std::shared_ptr<VoiceUsage> usage_ = std::make_shared<VoiceUsage>();
  std::shared_ptr<RawInputStatusCell> status_ = std::make_shared<RawInputStatusCell>();
  // log_ holds engine log lines, injected_ the runner calls, and edges_ and gestures_ the sinks'
  // output.
  Recorder log_, injected_, edges_, gestures_;
  std::shared_ptr<Latch> edge_latch_, launch_latch_;
  // Atomic because the runner callbacks read it on the engine or launch threads while the test
  // thread sets it.
  std::atomic<bool> fail_input_{false};
  int tv_presses_ = 0;
  std::shared_ptr<MappingEngine> engine_;
};

ButtonMappings bind(RemoteButton b, ButtonActionsCells cells) {
  ButtonMappings m;
  m.actions[b] = std::move(cells);
  return m;
}

TEST_F(MappingEngineTest, CellsFireIntoTheRunnerOnlyWithTheGateOpen) {
  const ButtonAction click = model::MouseClickAction{model::MouseClickKind::left};
  const ButtonAction scroll = model::ScrollAction{model::ScrollDirection::down, 3};
  const ButtonAction move = model::MouseMoveAction{model::MoveDirection::left, 40};
  start(bind(RemoteButton::ok, {.single = click, .double_ = scroll, .long_ = move}));

  // single: released, window of 300 ms ends.
  press(RemoteButton::ok);
  // With all three cells bound, the single waits for the double window, so it fires when 300 ms
  // pass, not at the release.
  advance(300);
  // double: a second press inside the window.
  press(RemoteButton::ok);
  advance(100);
  // This press comes 100 after the previous release, inside the 300 window, so its release gives
  // the double.
  press(RemoteButton::ok);
  // long: held 550 ms.
  gate_edge(RemoteButton::ok, true);
  settle();
  // Held 550 ms, the long fires before the release arrives.
  advance(550);
  gate_edge(RemoteButton::ok, false);
  settle();
  EXPECT_EQ(gestures_.take(), (std::vector<std::string>{"ok:single", "ok:double", "ok:long"}));
  EXPECT_EQ(injected_.take(), (std::vector<std::string>{"click Left", "scroll Down 3", "move Left 40"}));
  EXPECT_EQ(engine_->engine_status().fired_gestures, 3u);
  EXPECT_EQ(engine_->engine_status().last_error, std::nullopt);

  // The gate closed: recognised, counted, reported, refused; nothing injected.
  gate_.gate_active = false;
  press(RemoteButton::ok);
  advance(300);
  press(RemoteButton::ok);
  advance(100);
  press(RemoteButton::ok);
  // With the gate closed, gestures are still reported and counted, taking fired_gestures from 3 to
  // 5. The runner sees nothing, and last_error holds the gate refusal text.
  EXPECT_EQ(gestures_.take(), (std::vector<std::string>{"ok:single", "ok:double"}));
  EXPECT_TRUE(injected_.take().empty());
  const auto status = engine_->status();
  EXPECT_EQ(status.fired_gestures, 5u);
  EXPECT_EQ(status.last_fired, (FiredGesture{RemoteButton::ok, ButtonTrigger::double_}));
  EXPECT_EQ(status.last_error, std::string(kGateRefusalText));
  EXPECT_FALSE(status.gate_active);
  EXPECT_TRUE(log_.contains(
      "map_skip_inject reason=gate_not_alive enabled=true gate_alive=false button=Ok trigger=Double"));
}

TEST_F(MappingEngineTest, GateClosedRefusesEvenADisabledCellAndDisabledSetsStaySilent) {
  ButtonMappings m = bind(RemoteButton::ok, {.single = {}, .double_ = kEnter, .long_ = {}});
  start(m);
  gate_.gate_active = false;
  press(RemoteButton::ok);
  advance(300);  // the window's single resolves to disabled
  // Only double is bound, so the window's single has no action. With the gate closed it is still
  // logged as gate_not_alive, so the gate is checked before the cell.
  EXPECT_TRUE(log_.contains("map_skip_inject reason=gate_not_alive enabled=true gate_alive=false button=Ok trigger=Single"));
  gate_.gate_active = true;
  log_.take();
  press(RemoteButton::ok);
  advance(300);
  // With the gate open, the same unbound single is skipped as action_disabled.
  EXPECT_TRUE(log_.contains("map_skip_inject reason=action_disabled button=Ok trigger=Single"));

}

TEST_F(MappingEngineTest, AGestureFiredAfterTheSetWasSwitchedOffIsReportedButSilent) {
  ButtonMappings m = bind(RemoteButton::ok, {.single = kEnter, .double_ = {}, .long_ = {}});
  start(m);
  edge_latch_ = std::make_shared<Latch>();
  gate_edge(RemoteButton::home, true);  // the engine waits in the edge sink
  ASSERT_TRUE(eventually([&] { return edge_latch_->waiting(); }));
  // This down is queued behind the blocked edge, so the engine handles it with the recogniser of
  // the old, enabled set.
  gate_edge(RemoteButton::ok, true);  // still recognised with the old recogniser
  m.enabled = false;
  engine_->install_mappings(m);  // its rebuild comes after the press
  // install_mappings has already updated the gate's enabled flag and bound mask, even though the
  // engine thread is still blocked in the sink and has not rebuilt yet.
  EXPECT_FALSE(gate_.mapping_enabled.load());
  EXPECT_EQ(gate_.bound_mask.load(), 0u);
  edge_latch_->open();
  settle();
  // The S-only cell fires at the press. The gesture is reported and counted, but it is neither
  // injected nor logged as fire or skip, and the status shows the set as off.
  EXPECT_EQ(gestures_.take(), std::vector<std::string>{"ok:single"});
  EXPECT_EQ(engine_->engine_status().fired_gestures, 1u);
  EXPECT_TRUE(injected_.take().empty());
  for (const std::string& line : log_.take()) {
    EXPECT_EQ(line.find("map_skip_inject"), std::string::npos) << line;
    EXPECT_EQ(line.find("map_fire"), std::string::npos) << line;
  }
  EXPECT_FALSE(engine_->status().enabled);
}

TEST_F(MappingEngineTest, NativeKeyCoversAOneKeySingleOnlyWhenTheGateDidNotSwallowIt) {
  ButtonMappings m = bind(RemoteButton::ok, {.single = kEnter, .double_ = {}, .long_ = {}});
  m.actions[RemoteButton::up] = {.single = shortcut({KeyCode::up}), .double_ = shortcut({KeyCode::up}), .long_ = {}};
  m.actions[RemoteButton::home] = {.single = shortcut({KeyCode::home, KeyCode::a}), .double_ = {}, .long_ = {}};
  start(m);
  auto raw = [this](bool down, std::uint16_t vk) {
    send(RawKeyboardPacket{.message = down ? kWmKeyDown : kWmKeyUp, .make_code = 0, .flags = 0, .virtual_key = vk});
  };

  // A press first seen as a raw keyboard record (the remote's own Enter reached the
  // application): not injected again.
  raw(true, kVkReturn);
  raw(false, kVkReturn);
  settle();
  EXPECT_TRUE(injected_.take().empty());
  // The raw pair of Return also produced ok edges and a single, which is skipped because the
  // native key already did the action.
  EXPECT_TRUE(log_.contains("map_skip_inject reason=native_covers_action button=Ok trigger=Single"));
  // A press the key gate swallowed: injected.
  press(RemoteButton::ok);
  // Through the gate the key was swallowed, so the same single is injected.
  EXPECT_EQ(injected_.take(), std::vector<std::string>{"shortcut Enter"});

  // The same press seen by both paths counts once; the gate's report takes it out of the
  // natively passed set, so the later single is injected.
  raw(true, kVkUp);
  // The raw and gate downs of up are the same press; edges_ below shows only one up+ and one up-
  // for them.
  gate_edge(RemoteButton::up, true);
  raw(false, kVkUp);
  gate_edge(RemoteButton::up, false);
  settle();
  // The first two ok pairs come from the raw Return and the gated press.
  EXPECT_EQ(edges_.take(), (std::vector<std::string>{"ok+", "ok-", "ok+", "ok-", "up+", "up-"}));
  // Up has a double bound, so its single waits for the 300 window before it is injected.
  advance(300);
  EXPECT_EQ(injected_.take(), std::vector<std::string>{"shortcut Up"});
  // The raw record alone: that single is covered, a double is always injected.
  raw(true, kVkUp);
  raw(false, kVkUp);
  settle();
  advance(300);
  EXPECT_TRUE(injected_.take().empty());
  // Two raw presses within the window make a double, which is injected although both came
  // natively.
  for (int i = 0; i < 2; ++i) {
    raw(true, kVkUp);
    raw(false, kVkUp);
  }
  settle();
  EXPECT_EQ(injected_.take(), std::vector<std::string>{"shortcut Up"});
  // A two-key chord starting with the native key is injected; a usage of no button
  // makes no edge.
  send(HidUsageReport{.usages = {0x4A}});
  press(RemoteButton::home);
  EXPECT_EQ(injected_.take(), std::vector<std::string>{"shortcut Home+A"});
}

TEST_F(MappingEngineTest, SourcesMergeIntoOneEdgePerButton) {
  start(bind(RemoteButton::up, {.single = model::MouseClickAction{}, .double_ = {}, .long_ = {}}));
  // Both the HID report and the gate hold up, which makes a single up+. Of the helper's two codes,
  // only 0xF1 makes an edge (back+), as edges_ shows.
  send(HidUsageReport{.usages = {0x52}});
  gate_edge(RemoteButton::up, true);
  send(EnhancedKeysReport{.codes = {0xF1, 0x7F}});  // back through the helper
  send(HidUsageReport{.usages = {}});               // up still held by the keyboard path
  gate_edge(RemoteButton::up, false);
  send(EnhancedKeysIdle{});
  settle();
  EXPECT_EQ(edges_.take(), (std::vector<std::string>{"up+", "back+", "up-", "back-"}));
  EXPECT_EQ(gestures_.take(), std::vector<std::string>{"up:single"});
  // Two presses for the usage tally and four semantic edges, one per entry in edges_. The last
  // edge was back's release, and nothing is left held.
  EXPECT_EQ(usage_->counts().button_presses, 2u);
  const model::RawInputStatus st = status_->get();
  EXPECT_EQ(st.semantic_edge_count, 4u);
  EXPECT_EQ(st.last_button, RemoteButton::back);
  EXPECT_EQ(st.last_is_pressed, false);
  EXPECT_TRUE(st.active_buttons.empty());
  // The first batch logged one edge, up pressed.
  EXPECT_TRUE(log_.contains("map_edges count=1 detail=Up=true gate(sw=0 lk=0)"));
}

TEST_F(MappingEngineTest, ResetsReleaseHeldButtonsAndStopRepeats) {
  ButtonMappings m = bind(RemoteButton::up, {.single = model::MouseClickAction{}, .double_ = {}, .long_ = {}});
  m.actions[RemoteButton::back] = {.single = model::MouseClickAction{}, .double_ = {}, .long_ = {}};
  start(m);
  // Only the HID source holds up, so removing the HID interface releases it.
  send(HidUsageReport{.usages = {0x52}});
  settle();
  advance(350);
  advance(100);
  send(HidInterfaceRemoved{});
  settle();
  advance(1000);
  // The single at the press plus repeats at 350 and 450 make three. After the removal's synthetic
  // up-, no repeat comes in the next 1000 ms.
  EXPECT_EQ(gestures_.take(), (std::vector<std::string>{"up:single", "up:single", "up:single"}));
  EXPECT_EQ(edges_.take(), (std::vector<std::string>{"up+", "up-"}));
  EXPECT_TRUE(log_.contains("map_reset source=device_removed"));

  // The helper going idle forgets its back; back held by the gate stays held.
  send(EnhancedKeysReport{.codes = {0xF1}});
  send(EnhancedKeysIdle{});
  settle();
  advance(1000);
  EXPECT_EQ(edges_.take(), (std::vector<std::string>{"back+", "back-"}));
  EXPECT_EQ(gestures_.take(), std::vector<std::string>{"back:single"});  // at press; no repeat after
  // Now the gate also holds back, so the helper going idle releases nothing. The back- comes from
  // the reset when the raw listener ends.
  gate_edge(RemoteButton::back, true);
  send(EnhancedKeysReport{.codes = {0xF1}});
  send(EnhancedKeysIdle{});
  send(RawListenerEnded{});
  settle();
  EXPECT_EQ(edges_.take(), (std::vector<std::string>{"back+", "back-"}));
  EXPECT_TRUE(log_.contains("map_reset source=listener_stopped"));
}

TEST_F(MappingEngineTest, BackRepeatsEveryFiftyMilliseconds) {
  start(bind(RemoteButton::back, {.single = model::MouseClickAction{}, .double_ = {}, .long_ = {}}));
  gate_edge(RemoteButton::back, true);
  settle();
  advance(350);
  advance(50);
  advance(50);
  gate_edge(RemoteButton::back, false);
  settle();
  advance(500);
  // A single at the press and repeats at 350, 400 and 450 make four; nothing fires in the 500 ms
  // after the release.
  EXPECT_EQ(gestures_.take().size(), 4u);
}

TEST_F(MappingEngineTest, SceneSwitchIsRefusedWhileAGestureIsUnderWay) {
  ButtonMappings m = bind(RemoteButton::ok, {.single = kEnter, .double_ = kEnter, .long_ = {}});
  start(m);
  int commits = 0;
  auto commit = [&commits] {
    ++commits;
    return std::optional<std::string>();
  };
  ButtonMappings scene = bind(RemoteButton::tv, {.single = model::MouseClickAction{}, .double_ = {}, .long_ = {}});

  gate_edge(RemoteButton::ok, true);
  // While ok is held the request is refused as busy and the commit is never called.
  EXPECT_EQ(engine_->request_scene(scene, commit).error(), std::string(kGestureBusyText));
  gate_edge(RemoteButton::ok, false);
  EXPECT_EQ(engine_->request_scene(scene, commit).error(), std::string(kGestureBusyText));  // double window
  EXPECT_EQ(commits, 0);
  // Once the window's single fires, a switch is allowed. A commit that returns a message still
  // refuses it, and the mappings and ok's bound mask stay as they were.
  advance(300);
  EXPECT_EQ(engine_->request_scene(scene, [] { return std::optional<std::string>("场景存储繁忙"); }).error(),
            "场景存储繁忙");
  EXPECT_EQ(engine_->mappings(), m);
  EXPECT_EQ(gate_.bound_mask.load(), 0x2u);

  // A commit returning no message succeeds: it runs once, and the mappings and gate masks switch
  // to the tv-only set.
  ASSERT_TRUE(engine_->request_scene(scene, commit));
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(engine_->mappings(), scene);
  EXPECT_EQ(gate_.bound_mask.load(), 0x4u);
  EXPECT_EQ(gate_.home_tv_mask.load(), 0x4u);
  EXPECT_TRUE(gate_.mapping_enabled.load());
  injected_.take();
  gestures_.take();
  press(RemoteButton::tv);
  EXPECT_EQ(gestures_.take(), std::vector<std::string>{"tv:single"});
  EXPECT_EQ(injected_.take(), std::vector<std::string>{"click Left"});
  // A tv press also calls the tv_pressed hook, besides firing and injecting its cell.
  EXPECT_EQ(tv_presses_, 1);
}

TEST_F(MappingEngineTest, ReconfigureWhileHeldForgetsThePress) {
  ButtonMappings m = bind(RemoteButton::ok, {.single = kEnter, .double_ = {}, .long_ = model::MouseClickAction{}});
  start(m);
  gate_edge(RemoteButton::ok, true);
  settle();
  // Reinstalling even identical mappings while ok is held forgets the press. The release fires no
  // single and the long never fires, though both edges are still reported.
  engine_->install_mappings(m);
  settle();
  gate_edge(RemoteButton::ok, false);
  settle();
  advance(1000);
  EXPECT_TRUE(gestures_.take().empty());
  EXPECT_TRUE(log_.contains("map_reconfig enabled=true buttons_configured=1"));
  EXPECT_EQ(edges_.take(), (std::vector<std::string>{"ok+", "ok-"}));
}

TEST_F(MappingEngineTest, AlarmConfirmationTakesTheOkPressAndItsRelease) {
  start(bind(RemoteButton::ok, {.single = kEnter, .double_ = {}, .long_ = {}}));
  cache_alarm_confirmation(alarm_, std::string("闹钟"), clock_, [](std::string) {});
  advance(1500);
  press(RemoteButton::ok);
  // The live confirmation takes both edges of ok, so no gesture fires and nothing is injected; the
  // log shows both edges consumed.
  EXPECT_TRUE(gestures_.take().empty());
  EXPECT_TRUE(injected_.take().empty());
  EXPECT_TRUE(log_.contains("alarm_confirmation source=remote consumed=true down=true native_passed=false"));
  EXPECT_TRUE(log_.contains("alarm_confirmation source=remote consumed=true down=false native_passed=false"));
  EXPECT_EQ(take_pending_alarm_confirmation(alarm_), std::string("闹钟"));
  // Taken: the next press is consumed too.
  press(RemoteButton::ok);
  EXPECT_TRUE(gestures_.take().empty());

  // A new confirmation (which clears the taken flag) cached 2.5 s earlier: the press goes
  // on as a gesture.
  cache_alarm_confirmation(alarm_, std::string("闹钟"), clock_, [](std::string) {});
  advance(2500);
  press(RemoteButton::ok);
  // Together with the first press, this shows a confirmation 1500 ms old still takes the press and
  // one 2500 ms old does not.
  EXPECT_EQ(gestures_.take(), std::vector<std::string>{"ok:single"});
}

TEST_F(MappingEngineTest, LockChordIsTerminalAndReleasesEverythingHeld) {
  ButtonMappings m = bind(RemoteButton::ok, {.single = kLock, .double_ = {}, .long_ = {}});
  m.actions[RemoteButton::up] = {.single = kEnter, .double_ = {}, .long_ = {}};
  start(m);
  gate_edge(RemoteButton::up, true);
  gate_edge(RemoteButton::ok, true);
  settle();
  // Ok's single is the lock chord, so it waits for the release and is logged as armed while up is
  // also held.
  EXPECT_TRUE(log_.contains("map_terminal_wait button=Ok action=lock_workstation phase=armed release_required=true"));
  edges_.take();
  // The release fires the lock; the same batch's further edges are dropped.
  send(G10Report{.buttons = {RemoteButton::menu}});
  gate_edge(RemoteButton::ok, false);
  settle();
  // The G10 menu+ comes before ok's release. The release fires the lock, and the engine then
  // releases up and menu itself (the two synthetic releases in the log), leaving nothing held.
  EXPECT_EQ(edges_.take(), (std::vector<std::string>{"menu+", "ok-", "up-", "menu-"}));
  EXPECT_TRUE(log_.contains("map_reset source=terminal_action reason=lock_workstation synthetic_releases=2"));
  EXPECT_TRUE(status_->get().active_buttons.empty());
  // The physical releases that follow make no edges.
  gate_edge(RemoteButton::up, false);
  send(G10Report{.buttons = {}});
  settle();
  // After the terminal reset, the real releases of up and menu make no edges.
  EXPECT_TRUE(edges_.take().empty());

  // A failed lock is not terminal.
  fail_input_ = true;
  gate_edge(RemoteButton::up, true);
  press(RemoteButton::ok);
  // With injection failing, the lock does not end the batch: held up gets no synthetic release,
  // and last_error carries the shortcut failure prefix.
  EXPECT_EQ(edges_.take(), (std::vector<std::string>{"up+", "ok+", "ok-"}));
  EXPECT_EQ(engine_->engine_status().last_error, "注入快捷键失败：SendInput failed: refused");
  EXPECT_TRUE(log_.contains(
      "map_inject result=err error_domain=send_input error_code=injection_failed reason=backend_rejected "
      "retryable=true"));
}

TEST_F(MappingEngineTest, FailuresAreRecordedWithTheirPrefixes) {
  ButtonMappings m;
  m.actions[RemoteButton::up].single = model::ScrollAction{model::ScrollDirection::up, 2};
  m.actions[RemoteButton::down].single = model::MouseClickAction{model::MouseClickKind::double_left};
  m.actions[RemoteButton::left].single = model::MouseMoveAction{model::MoveDirection::right, 9};
  start(m);
  fail_input_ = true;
  // One case per action kind: the button whose single carries it, the map_fire line expected, and
  // the prefixed error expected.
  struct Case {
    RemoteButton button;
    std::string fire;
    std::string error;
  };
  const std::vector<Case> cases = {
      {RemoteButton::up, "map_fire button=Up trigger=Single action=scroll direction=Up steps=2",
       "滚轮事件发送失败：SendInput failed: refused"},
      {RemoteButton::down, "map_fire button=Down trigger=Single action=mouse_click kind=DoubleLeft",
       "鼠标点击失败：SendInput failed: refused"},
      {RemoteButton::left, "map_fire button=Left trigger=Single action=mouse_move direction=Right distance=9",
       "鼠标移动失败：SendInput failed: refused"},
  };
  for (const Case& c : cases) {
    press(c.button);
    const auto lines = log_.take();
    // The press's map_edges, map_fire, the release's map_edges: no inject or launch line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], c.fire);
    // Each failure replaces last_error with the text prefixed for its action kind.
    EXPECT_EQ(engine_->engine_status().last_error, c.error);
  }
}

TEST_F(MappingEngineTest, LaunchesRunOffTheGestureLoop) {
  // The path target logs as custom and the "wechat" target as preset.
  ButtonMappings m = bind(RemoteButton::home, {.single = model::OpenAppAction{"C:\\Apps\\x.exe"}, .double_ = {}, .long_ = {}});
  m.actions[RemoteButton::menu].single = model::OpenAppAction{"wechat"};
  m.actions[RemoteButton::up].single = kEnter;
  start(m);
  launch_latch_ = std::make_shared<Latch>();
  press(RemoteButton::home);
  // Home's launch is now blocked inside the runner on launch_latch_.
  ASSERT_TRUE(eventually([&] { return launch_latch_->waiting(); }));
  // The launch hangs; other buttons' gestures still fire and inject.
  press(RemoteButton::up);
  // With that launch hung, up's press still injects at once, so the engine thread is not the one
  // waiting on the launch.
  EXPECT_EQ(injected_.take(), std::vector<std::string>{"shortcut Enter"});
  press(RemoteButton::menu);
  EXPECT_TRUE(log_.contains("map_fire button=Home trigger=Single action=open_app target_kind=custom"));
  EXPECT_TRUE(log_.contains("map_fire button=Menu trigger=Single action=open_app target_kind=preset"));
  launch_latch_->open();
  // Opening the latch lets home's launch and the later menu launch finish. The test waits for the
  // preset launch's log line before reading injected_.
  ASSERT_TRUE(eventually([&] { return log_.contains("map_launch result=ok target_kind=preset"); }));
  EXPECT_EQ(injected_.take(), (std::vector<std::string>{"open C:\\Apps\\x.exe", "open wechat"}));
  EXPECT_TRUE(log_.contains("map_launch result=ok target_kind=custom"));

  fail_input_ = true;
  press(RemoteButton::menu);
  // A failed launch reaches last_error with the open-app prefix and is logged as retryable. Both
  // come from the launch side, so both are polled with eventually.
  ASSERT_TRUE(eventually([&] { return engine_->engine_status().last_error == std::optional<std::string>("打开应用失败：找不到应用"); }));
  EXPECT_TRUE(eventually([&] {
    return log_.contains(
        "map_launch result=err target_kind=preset error_domain=shell error_code=launch_failed "
        "reason=target_unavailable retryable=true");
  }));
}

TEST_F(MappingEngineTest, AStuckEngineAnswersWithinTheTimeLimitAndALateRequestChangesNothing) {
  ButtonMappings m = bind(RemoteButton::ok, {.single = kEnter, .double_ = {}, .long_ = {}});
  start(m);
  edge_latch_ = std::make_shared<Latch>();
  // The engine thread now blocks in the edge sink on home's down and cannot answer requests.
  gate_edge(RemoteButton::home, true);
  ASSERT_TRUE(eventually([&] { return edge_latch_->waiting(); }));

  int commits = 0;
  std::optional<base::Expected<void, std::string>> result;
  // The requester thread calls request_scene, which waits on the manual clock for the engine's
  // answer.
  quelto::testing::JoiningThread requester(
      [&] {
        result = engine_->request_scene(ButtonMappings{}, [&commits] {
          ++commits;
          return std::optional<std::string>();
        });
      },
      [this] { clock_.advance(std::chrono::seconds(30)); });
  ASSERT_TRUE(clock_.wait_for_sleeper(requester.get_id()));
  clock_.advance(std::chrono::seconds(29));
  ASSERT_TRUE(clock_.wait_for_sleeper(requester.get_id()));
  // After 29 of the 30 seconds the requester is still waiting.
  EXPECT_FALSE(result.has_value());
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(requester.join());
  ASSERT_TRUE(result.has_value());
  // At 30 seconds the request is answered with kEngineNoAnswerText, though the engine never saw
  // it.
  EXPECT_EQ(result->error(), std::string(kEngineNoAnswerText));

  // Once unblocked, the engine reaches the late request, which must neither run the commit nor
  // change the mappings.
  edge_latch_->open();
  gate_edge(RemoteButton::home, false);
  settle();
  EXPECT_EQ(commits, 0);
  EXPECT_EQ(engine_->mappings(), m);
}

// A commit step that never returns holds the requester no longer than the limit again; the
// engine finishes the switch once the step returns.
TEST_F(MappingEngineTest, AStuckCommitStepIsAnsweredWithinTheLimitAgain) {
  start(ButtonMappings{});
  const ButtonMappings next = bind(RemoteButton::ok, {.single = kEnter, .double_ = {}, .long_ = {}});
  auto release = std::make_shared<Latch>();
  std::optional<base::Expected<void, std::string>> result;
  quelto::testing::JoiningThread requester(
      [&] {
        result = engine_->request_scene(next, [release] {
          release->wait();
          return std::optional<std::string>();
        });
      },
      [this, release] {
        release->open();
        clock_.advance(std::chrono::seconds(30));
      });
  // The engine is inside the commit step while the requester waits.
  ASSERT_TRUE(eventually([&] { return release->waiting(); }));  // the engine runs the step
  ASSERT_TRUE(clock_.wait_for_sleeper(requester.get_id()));
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(clock_.wait_for_sleeper(requester.get_id()));
  // The first 30 s pass without an answer because the commit step has started. Only 30 s more
  // bring kEngineNoAnswerText.
  EXPECT_FALSE(result.has_value());
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(requester.join());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error(), std::string(kEngineNoAnswerText));

  release->open();
  settle();
  // When the step returns, the engine completes the switch even though the requester has already
  // given up.
  EXPECT_EQ(engine_->mappings(), next);
}

TEST_F(MappingEngineTest, AStoppedEngineRefusesAsStopped) {
  start(ButtonMappings{});
  engine_->stop();
  EXPECT_FALSE(engine_->has_thread());
  // After stop, scene requests are refused as stopped and messages can no longer be sent.
  EXPECT_EQ(engine_->request_scene(ButtonMappings{}, {}).error(), std::string(kEngineStoppedText));
  EXPECT_FALSE(engine_->sender().send(Reconfigure{}));
}

TEST_F(MappingEngineTest, TheG10EngineLeavesTheKeyGateAlone) {
  start(bind(RemoteButton::ok, {.single = kEnter, .double_ = {}, .long_ = {}}), EngineKind::g10);
  // A G10 engine sets no gate mask and leaves mapping disabled on the gate; its edges come from
  // G10 reports, with the idle message releasing.
  EXPECT_EQ(gate_.bound_mask.load(), 0u);
  EXPECT_FALSE(gate_.mapping_enabled.load());
  send(G10Report{.buttons = {RemoteButton::ok}});
  send(G10Idle{});
  settle();
  EXPECT_EQ(edges_.take(), (std::vector<std::string>{"ok+", "ok-"}));
  EXPECT_EQ(gestures_.take(), std::vector<std::string>{"ok:single"});
}

TEST(GateEdgeSinkTest, TheFirstXiaomiEngineTakesTheKeyGatesEdges) {
  // The gate edge sink is process-wide, so it is reset before and after to keep other tests'
  // engines out of it.
  reset_gate_edge_sink_for_tests();
  // With no engine registered, posting a gate edge fails.
  EXPECT_FALSE(post_gate_edge(true, RemoteButton::ok));
  base::ManualClock clock;
  KeyGateState gate;
  AlarmConfirmationCache alarm;
  Recorder edges;
  auto make = [&](EngineKind kind) {
    MappingEngineOptions o;
    o.kind = kind;
    o.clock = &clock;
    o.gate = &gate;
    o.alarm = &alarm;
    o.log = [](std::string) {};
    auto e = start_button_mapping_engine(std::move(o));
    e->add_edge_sink([&edges, kind](const ButtonEvent& ev) {
      edges.add(std::string(kind == EngineKind::g10 ? "g10 " : "xiaomi ") + std::string(model::wire_name(ev.button)));
    });
    return e;
  };
  auto first = make(EngineKind::xiaomi);
  auto g10 = make(EngineKind::g10);
  auto second = make(EngineKind::xiaomi);
  // Only the first xiaomi engine receives the edge; the G10 engine and the second xiaomi engine
  // get nothing.
  EXPECT_TRUE(post_gate_edge(true, RemoteButton::menu));
  EXPECT_TRUE(eventually([&] { return edges.peek() == std::vector<std::string>{"xiaomi menu"}; }));
  first->stop();
  // After the first engine stops, posting still reports success, but the second xiaomi engine does
  // not take over, so one edge is all that was ever recorded.
  EXPECT_TRUE(post_gate_edge(false, RemoteButton::menu));  // the stopped engine's send fails quietly
  second->stop();
  g10->stop();
  EXPECT_EQ(edges.take().size(), 1u);
  reset_gate_edge_sink_for_tests();
}

}  // namespace
}  // namespace quelto::windows::engine_test
