// The SendInput backend over a simulated world: taps in one submission and the rollback of
// a partial one, the lock chord, the held chord paced on the manual clock and its rollback,
// clicks, cursor moves and wheel steps with their ranges and texts, the status record, and
// operations of two threads that never interleave.

#include "quelto-windows/input/send_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "test-support/sim/world.h"
#include "winport/input.h"
#include "winport/sim/input_sim.h"

namespace quelto::windows::send_input_test {
namespace {

using namespace std::chrono_literals;
using model::KeyChord;
using model::KeyCode;
using model::MouseClickKind;
using model::MoveDirection;
using model::ScrollDirection;
using model::SendInputStatus;
using quelto::testing::ManualWorld;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using winport::DeliveredInput;
using winport::InputSim;
using winport::OpRule;
using winport::SimFailure;

// What one delivered key event looked like: key as hooks see it, up, the SendInput call.
struct Key {
  // Virtual key as the simulated hooks report it, which for scan-code keys is the key the scan
  // code maps to.
  std::uint32_t vk;
  bool up;
  // Which SendInput call delivered the event; the count keeps rising across a world's life, so
  // later operations continue from the earlier numbers.
  std::uint64_t call;
  // Defaulted equality lets whole vectors of keys be compared with EXPECT_EQ.
  friend bool operator==(const Key&, const Key&) = default;
  // Printing lets a failed comparison show each key readably instead of as bytes.
  friend std::ostream& operator<<(std::ostream& os, const Key& k) {
    return os << "{" << k.vk << (k.up ? " up" : " down") << " call " << k.call << "}";
  }
};

// Tap and held-chord expectations compare hook_vk against these; the concurrency test also uses
// kCtrl and kC to tell tap events from chord events.
constexpr std::uint32_t kCtrl = winport::kVkLControl;
constexpr std::uint32_t kShift = winport::kVkLShift;
// Matches the virtual key 0x43 that the tap of c is shown to send below.
constexpr std::uint32_t kC = 0x43;
constexpr std::uint32_t kSpace = 0x20;

class SendInputTest : public ::testing::Test {
 protected:
  // Every backend built from these options shares the fixture's manual clock and simulated world.
  // The log callback locks lines_m_ because held-chord tests log from a worker thread while the
  // test thread reads lines().
  SendInputOptions options() {
    return SendInputOptions{.clock = &env_.clock,
                            .world = env_.world.get(),
                            .log = [this](std::string line) {
                              std::lock_guard g(lines_m_);
                              lines_.push_back(std::move(line));
                            },
                            .arm_open_with_guard = [this] { arms_.push_back(sim().lock_count()); }};
  }

  // A fresh view each time; what it reports (delivered events, call and lock counts, keys down)
  // lives in the world, so successive views agree.
  InputSim sim() { return InputSim(*env_.world); }

  // take_delivered drains the record, so each call returns only the events since the previous
  // call.
  std::vector<DeliveredInput> delivered() { return sim().take_delivered().events; }

  // Also checks that every drained event is a keyboard event, so mouse events cannot pass
  // unnoticed as keys.
  std::vector<Key> keys() {
    std::vector<Key> out;
    for (const DeliveredInput& d : delivered()) {
      EXPECT_EQ(d.kind, DeliveredInput::Kind::key);
      out.push_back(Key{d.hook_vk, d.up(), d.call});
    }
    return out;
  }

  std::vector<std::string> lines() {
    std::lock_guard g(lines_m_);
    return lines_;
  }

  // ASSERT in a void helper ends only the helper; the test continues, but the failure is still
  // recorded.
  void rule(OpRule r) { ASSERT_TRUE(env_.sim().add_rule(std::move(r))); }
  // Only the next SendInput call is cut to `records` accepted events; limit(1) lets any rollback
  // submissions that follow go through in full.
  void accept_next(std::uint32_t records) { rule(OpRule::failing("SendInput", SimFailure::accepting(records)).limit(1)); }

  // Declared before backend_ on purpose: members are built in declaration order, and options()
  // reads env_, lines_m_, lines_ and arms_ while backend_ is being built.
  ManualWorld env_;
  std::mutex lines_m_;
  std::vector<std::string> lines_;
  std::vector<std::uint64_t> arms_;  // the lock count each time the guard was armed
  // Declared last so everything options() captures already exists when the backend is constructed.
  WindowsSendInput backend_{options()};
};

// --- Taps ------------------------------------------------------------------------------------------

TEST_F(SendInputTest, ATapIsFourEventsInOneSubmission) {
  // Left control plus c gives control down, c down, c up, control up.
  auto status = backend_.execute_shortcut({KeyCode::left_control, KeyCode::c});
  ASSERT_TRUE(status) << status.error().display_text();
  // One batch of four events, and an empty last_error after success.
  EXPECT_EQ(*status, (SendInputStatus{.available = true, .submitted_batches = 1, .submitted_events = 4, .last_error = {}}));
  // The whole tap, downs and ups together, goes into a single SendInput call.
  EXPECT_EQ(sim().send_input_calls(), 1u);

  const auto events = delivered();
  ASSERT_EQ(events.size(), 4u);
  // Control by scan code without a virtual key, c by virtual key without a scan code.
  EXPECT_EQ(events[0].key, (winport::KeyboardInput{.vk = 0, .scan = 0x1D, .flags = 0x0008}));
  EXPECT_EQ(events[1].key, (winport::KeyboardInput{.vk = 0x43, .scan = 0, .flags = 0}));
  // The up differs from the down only by the 0x0002 flag.
  EXPECT_EQ(events[2].key, (winport::KeyboardInput{.vk = 0x43, .scan = 0, .flags = 0x0002}));
  // 0x000A is the scan-code flag 0x0008 plus the up flag 0x0002.
  EXPECT_EQ(events[3].key, (winport::KeyboardInput{.vk = 0, .scan = 0x1D, .flags = 0x000A}));
  for (const auto& e : events) {
    EXPECT_EQ(e.call, 1u);
    EXPECT_TRUE(e.injected);
    // Each event is stamped injected and aimed at the current foreground window.
    EXPECT_EQ(e.window, env_.world->foreground());
  }
  // A complete tap leaves nothing held in the simulated keyboard.
  EXPECT_TRUE(sim().keys_down().empty());
  // The snapshot taken afterwards is the same status the tap returned.
  EXPECT_EQ(backend_.send_input_status_snapshot(), *status);
}

// Taken together, the table shows three forms. Modifiers go by scan code with flag 0x08, and their
// right-hand or Windows variants add 0x01. Navigation and media keys go by virtual key with 0x01.
// Other keys go by virtual key with no flags.
TEST_F(SendInputTest, EachKeyIsTypedInItsForm) {
  struct Case {
    KeyCode key;
    winport::KeyboardInput down;
  };
  const Case cases[] = {
      {KeyCode::control, {.vk = 0, .scan = 0x1D, .flags = 0x08}},
      {KeyCode::right_control, {.vk = 0, .scan = 0x1D, .flags = 0x09}},
      {KeyCode::shift, {.vk = 0, .scan = 0x2A, .flags = 0x08}},
      {KeyCode::right_shift, {.vk = 0, .scan = 0x36, .flags = 0x08}},
      {KeyCode::left_alt, {.vk = 0, .scan = 0x38, .flags = 0x08}},
      {KeyCode::right_alt, {.vk = 0, .scan = 0x38, .flags = 0x09}},
      {KeyCode::left_windows, {.vk = 0, .scan = 0x5B, .flags = 0x09}},
      {KeyCode::right_windows, {.vk = 0, .scan = 0x5C, .flags = 0x09}},
      {KeyCode::page_up, {.vk = 0x21, .scan = 0, .flags = 0x01}},
      {KeyCode::delete_, {.vk = 0x2E, .scan = 0, .flags = 0x01}},
      {KeyCode::media_next, {.vk = 0xB0, .scan = 0, .flags = 0x01}},
      {KeyCode::media_play_pause, {.vk = 0xB3, .scan = 0, .flags = 0x01}},
      {KeyCode::enter, {.vk = 0x0D, .scan = 0, .flags = 0}},
      {KeyCode::z, {.vk = 0x5A, .scan = 0, .flags = 0}},
      {KeyCode::digit7, {.vk = 0x37, .scan = 0, .flags = 0}},
      {KeyCode::f12, {.vk = 0x7B, .scan = 0, .flags = 0}},
  };
  // Each key is tapped alone, so exactly one down and one up are drained per case.
  for (const Case& c : cases) {
    ASSERT_TRUE(backend_.execute_shortcut({c.key})) << model::debug_name(c.key);
    const auto events = delivered();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].key, c.down) << model::debug_name(c.key);
    // Worked example: right_control goes down as {0, 0x1D, 0x09} and comes up as {0, 0x1D, 0x0B}.
    auto up = c.down;
    up.flags |= 0x0002;
    EXPECT_EQ(events[1].key, up) << model::debug_name(c.key);
  }
}

TEST_F(SendInputTest, RefusedChordsReachNothingAndTheTapRecordsThem) {
  struct Case {
    std::vector<KeyCode> keys;
    std::string text;
  };
  // The limit is four keys, and duplicates are detected by key, whether adjacent or not.
  const Case cases[] = {
      {{}, "a shortcut must contain at least one key"},
      {{KeyCode::a, KeyCode::b, KeyCode::c, KeyCode::d, KeyCode::e}, "a shortcut may contain at most 4 keys, got 5"},
      {{KeyCode::control, KeyCode::a, KeyCode::control}, "a shortcut contains duplicate key Control"},
      {{KeyCode::left_windows, KeyCode::left_windows}, "a shortcut contains duplicate key LeftWindows"},
  };
  for (const Case& c : cases) {
    auto tapped = backend_.execute_shortcut(c.keys);
    ASSERT_FALSE(tapped);
    // The returned error and the recorded last_error carry the same text with different prefixes;
    // the status uses a full-width colon.
    EXPECT_EQ(tapped.error().display_text(), "SendInput failed: " + c.text);
    EXPECT_EQ(backend_.send_input_status_snapshot().last_error, "SendInput：" + c.text);

    // The held chord refuses it the same way, without touching the status.
    ASSERT_TRUE(backend_.execute_shortcut({KeyCode::a}));
    const auto before = backend_.send_input_status_snapshot();
    // The held chord checks the keys with the same rules and wording as the tap.
    auto held = backend_.send_key_down(KeyChord{c.keys});
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().display_text(), "SendInput failed: " + c.text);
    EXPECT_FALSE(backend_.send_key_up(KeyChord{c.keys}));
    EXPECT_EQ(backend_.send_input_status_snapshot(), before);
  }
  // With four cases, four calls, all from the taps of a; none of the refusals reaches SendInput.
  EXPECT_EQ(sim().send_input_calls(), std::size(cases));  // only the taps of `a`
  // Refused taps add no batch; only the four successful taps are counted.
  EXPECT_EQ(backend_.send_input_status_snapshot().submitted_batches, std::size(cases));
}

TEST_F(SendInputTest, APartialTapReleasesWhatMayStillBeDown) {
  struct Case {
    std::uint32_t accepted;
    std::vector<Key> keys;
  };
  // The rollback releases, in reverse order, each key whose down was accepted without its up, one
  // call per key. Worked example with 2 accepted: control and c went down in call 1, so c comes up
  // in call 2 and control in call 3. With 3 accepted, c's up was already taken, so only control is
  // released. With 0 accepted, nothing is sent.
  const Case cases[] = {
      {0, {}},
      {1, {{kCtrl, false, 1}, {kCtrl, true, 2}}},
      {2, {{kCtrl, false, 1}, {kC, false, 1}, {kC, true, 2}, {kCtrl, true, 3}}},
      {3, {{kCtrl, false, 1}, {kC, false, 1}, {kC, true, 1}, {kCtrl, true, 2}}},
  };
  for (const Case& c : cases) {
    // A fresh world per case restarts call numbering at 1 and keeps one case's rule from reaching
    // the next.
    ManualWorld env;
    WindowsSendInput backend(SendInputOptions{.clock = &env.clock, .world = env.world.get(), .log = [](std::string) {}, .arm_open_with_guard = {}});
    // limit(1) cuts only the tap's own submission; the rollback calls that follow are accepted in
    // full.
    ASSERT_TRUE(env.sim().add_rule(OpRule::failing("SendInput", SimFailure::accepting(c.accepted)).limit(1)));
    auto tapped = backend.execute_shortcut({KeyCode::control, KeyCode::c});
    ASSERT_FALSE(tapped);
    // The denominator stays at 4 for every case, including 0 accepted.
    const std::string text =
        "SendInput delivered only " + std::to_string(c.accepted) + "/4 events; release rollback was attempted";
    EXPECT_EQ(tapped.error().display_text(), "SendInput failed: " + text);
    // A partial tap counts neither as a batch nor as events, even though some of its events were
    // delivered.
    EXPECT_EQ(backend.send_input_status_snapshot(),
              (SendInputStatus{.available = true, .submitted_batches = 0, .submitted_events = 0,
                               .last_error = "SendInput：" + text}));
    std::vector<Key> got;
    for (const DeliveredInput& d : InputSim(*env.world).take_delivered().events) got.push_back({d.hook_vk, d.up(), d.call});
    EXPECT_EQ(got, c.keys) << c.accepted << " accepted";
    EXPECT_TRUE(InputSim(*env.world).keys_down().empty());
  }
}

// --- The lock chord --------------------------------------------------------------------------------

TEST_F(SendInputTest, WindowsLLocksTheSessionAfterArmingTheGuard) {
  // Windows plus L, in either order and with either Windows key, is handled as a lock and not
  // typed.
  for (const auto& chord : {std::vector{KeyCode::left_windows, KeyCode::l}, std::vector{KeyCode::l, KeyCode::right_windows}}) {
    auto locked = backend_.execute_shortcut(chord);
    ASSERT_TRUE(locked);
  }
  // Two chords give two locks and no SendInput call.
  EXPECT_EQ(sim().lock_count(), 2u);
  // Arming records lock counts 0 and 1, so each arming happened before its lock.
  EXPECT_EQ(arms_, (std::vector<std::uint64_t>{0, 1}));  // each time right before the lock
  // Each lock counts as a batch but adds no events, since no key events were submitted.
  EXPECT_EQ(backend_.send_input_status_snapshot(), (SendInputStatus{.available = true, .submitted_batches = 2, .submitted_events = 0, .last_error = {}}));
  EXPECT_EQ(sim().send_input_calls(), 0u);
  EXPECT_THAT(lines(),
              ElementsAre("shortcut_execute action=lock_workstation phase=requested method=win32_api",
                          "shortcut_execute action=lock_workstation phase=completed terminal_result=passed "
                          "api_request_started=true elapsed_ms=0",
                          "shortcut_execute action=lock_workstation phase=requested method=win32_api",
                          "shortcut_execute action=lock_workstation phase=completed terminal_result=passed "
                          "api_request_started=true elapsed_ms=0"));

  // Three keys are a tap like any other.
  ASSERT_TRUE(backend_.execute_shortcut({KeyCode::left_windows, KeyCode::l, KeyCode::shift}));
  EXPECT_EQ(delivered().size(), 6u);
  EXPECT_EQ(sim().lock_count(), 2u);
  EXPECT_EQ(arms_.size(), 2u);
}

TEST_F(SendInputTest, ARefusedLockCarriesTheSystemsText) {
  // Win32 code 5 on the next LockWorkStation only; its system text appears in the error below.
  rule(OpRule::failing("LockWorkStation", SimFailure::win32_code(5)).limit(1));
  auto locked = backend_.execute_shortcut({KeyCode::l, KeyCode::left_windows});
  ASSERT_FALSE(locked);
  const std::string text = "SendInput backend failed with unknown delivery state: Access is denied. (0x80070005)";
  EXPECT_EQ(locked.error().display_text(), "SendInput failed: " + text);
  // The status prefix names the lock call, not SendInput.
  EXPECT_EQ(backend_.send_input_status_snapshot().last_error, "LockWorkStation：" + text);
  // The guard was still armed once, before the refused lock.
  EXPECT_EQ(arms_.size(), 1u);
  // A rejected lock is logged in the win32 domain as retryable.
  EXPECT_EQ(lines().back(),
            "shortcut_execute action=lock_workstation phase=completed terminal_result=failed error_domain=win32 "
            "error_code=lock_workstation_failed reason=api_rejected retryable=true elapsed_ms=0");
}

// --- The held chord --------------------------------------------------------------------------------

class HeldChordTest : public SendInputTest {
 protected:
  // Runs `op` on a thread of its own, as the BLE worker does.
  void start(std::function<void()> op) {
    // Reset before the thread starts so that until_asleep and finish wait for this operation, not
    // an earlier one.
    done_ = false;
    // The operation sleeps on the manual clock between keys, so it needs its own thread while the
    // test thread advances the clock.
    thread_ = std::thread([this, op = std::move(op)] {
      op();
      done_ = true;
    });
  }
  // Waits until the thread sleeps on the clock (or has finished).
  void until_asleep() {
    // Polls in 5 ms slices until the worker is parked on the clock or done; the empty body is
    // intended.
    while (!done_ && !env_.clock.wait_for_sleeper(thread_.get_id(), 5ms)) {
    }
  }
  // Each time the worker sleeps, advances by one pace, until the operation returns; then joins.
  void finish() {
    while (!done_) {
      if (env_.clock.wait_for_sleeper(thread_.get_id(), 5ms)) env_.clock.advance(kHeldChordPace);
    }
    thread_.join();
  }
  // Joins a worker left running by an early assertion, because destroying a joinable std::thread
  // terminates the program.
  void TearDown() override {
    if (thread_.joinable()) finish();
  }

  std::thread thread_;
  std::atomic<bool> done_{true};
  // Three keys, so pressing takes two pauses of kHeldChordPace and releasing takes two more.
  const KeyChord chord_{{KeyCode::control, KeyCode::shift, KeyCode::space}};
};

TEST_F(HeldChordTest, KeysGoDownOneCallAt80MsAndComeUpInReverse) {
  base::Expected<void, model::PlatformError> pressed;
  start([&] { pressed = backend_.send_key_down(chord_); });
  until_asleep();
  // The first key goes down at once, in call 1, before any sleep.
  EXPECT_EQ(keys(), (std::vector<Key>{{kCtrl, false, 1}}));
  // One millisecond short of the pace, nothing more is sent.
  env_.clock.advance(79ms);
  until_asleep();
  EXPECT_TRUE(keys().empty());
  // The last millisecond completes 80 ms, and shift follows in call 2.
  env_.clock.advance(1ms);
  until_asleep();
  EXPECT_EQ(keys(), (std::vector<Key>{{kShift, false, 2}}));
  env_.clock.advance(80ms);
  finish();
  ASSERT_TRUE(pressed);
  EXPECT_EQ(keys(), (std::vector<Key>{{kSpace, false, 3}}));
  // All three keys are now held in the simulation.
  EXPECT_EQ(sim().keys_down(), (std::vector<std::uint32_t>{kSpace, kShift, kCtrl}));

  base::Expected<void, model::PlatformError> released;
  start([&] { released = backend_.send_key_up(chord_); });
  finish();
  ASSERT_TRUE(released);
  // Release runs in reverse, one key per call: space, shift, control in calls 4 to 6.
  EXPECT_EQ(keys(), (std::vector<Key>{{kSpace, true, 4}, {kShift, true, 5}, {kCtrl, true, 6}}));
  EXPECT_TRUE(sim().keys_down().empty());
  // Down and up each count as one batch of three events: 2 batches, 6 events.
  EXPECT_EQ(backend_.send_input_status_snapshot(), (SendInputStatus{.available = true, .submitted_batches = 2, .submitted_events = 6, .last_error = {}}));
}

TEST_F(HeldChordTest, ARefusedKeyDownReleasesTheKeysAlreadyDown) {
  base::Expected<void, model::PlatformError> pressed;
  start([&] { pressed = backend_.send_key_down(chord_); });
  until_asleep();
  // After this, shift is down in call 2 and the worker waits before space.
  env_.clock.advance(80ms);
  until_asleep();
  // Added while the worker sleeps, so the cut hits space's call 3 and delivers nothing.
  accept_next(0);  // space is refused
  finish();
  ASSERT_FALSE(pressed);
  const std::string text = "SendInput delivered only 2/3 events; release rollback was attempted";
  EXPECT_EQ(pressed.error().display_text(), "SendInput failed: " + text);
  // Call 3 delivered nothing; the rollback lifts shift and control in calls 4 and 5.
  EXPECT_EQ(keys(), (std::vector<Key>{{kCtrl, false, 1}, {kShift, false, 2}, {kShift, true, 4}, {kCtrl, true, 5}}));
  EXPECT_TRUE(sim().keys_down().empty());
  EXPECT_EQ(backend_.send_input_status_snapshot().last_error, "SendInput key-down：" + text);
  // The failed press adds no batch.
  EXPECT_EQ(backend_.send_input_status_snapshot().submitted_batches, 0u);
}

TEST_F(HeldChordTest, ARefusedKeyUpReleasesEveryKeyStillDownWithoutRepeatingUps) {
  // Press the whole chord first; its three downs use calls 1 to 3.
  start([&] { ASSERT_TRUE(backend_.send_key_down(chord_)); });
  finish();
  (void)keys();

  base::Expected<void, model::PlatformError> released;
  start([&] { released = backend_.send_key_up(chord_); });
  // Space's up has gone in call 4, and the worker now waits before shift's up.
  until_asleep();
  // Call 5, shift's up, delivers nothing, so one of the three ups got through.
  accept_next(0);  // shift's up is refused
  finish();
  ASSERT_FALSE(released);
  const std::string text = "SendInput delivered only 1/3 events; release rollback was attempted";
  EXPECT_EQ(released.error().display_text(), "SendInput failed: " + text);
  // Space's up is not sent again; shift and control come up, one call each.
  EXPECT_EQ(keys(), (std::vector<Key>{{kSpace, true, 4}, {kShift, true, 6}, {kCtrl, true, 7}}));
  EXPECT_TRUE(sim().keys_down().empty());
  EXPECT_EQ(backend_.send_input_status_snapshot().last_error, "SendInput key-up：" + text);
}

TEST_F(HeldChordTest, ABackendIsTheChordKeysOfTheBleWorkers) {
  // A separate backend over the same world, reached through the factory; its snapshot counts only
  // its own submissions.
  std::shared_ptr<SendInputBackend> platform_handle = create_send_input_backend(options());
  // The object behind the backend handle also implements ChordKeys, so the cast must not yield
  // null.
  auto chord_keys = std::dynamic_pointer_cast<ChordKeys>(platform_handle);
  ASSERT_NE(chord_keys, nullptr);
  start([&] { ASSERT_TRUE(chord_keys->send_key_down(KeyChord{{KeyCode::left_control, KeyCode::space}})); });
  finish();
  // Both keys stay down after the call; the two downs are the only events this handle has counted.
  EXPECT_EQ(platform_handle->send_input_status_snapshot().submitted_events, 2u);
}

// --- Mouse -------------------------------------------------------------------------------------------

TEST_F(SendInputTest, ClicksSendTheButtonsRecordsInOneCall) {
  struct Case {
    MouseClickKind kind;
    std::vector<std::uint32_t> flags;
  };
  // Each row lists the button down and up flags in order; a double left click is two full left
  // clicks.
  const Case cases[] = {
      {MouseClickKind::left, {0x0002, 0x0004}},
      {MouseClickKind::right, {0x0008, 0x0010}},
      {MouseClickKind::middle, {0x0020, 0x0040}},
      {MouseClickKind::double_left, {0x0002, 0x0004, 0x0002, 0x0004}},
  };
  // The running total, because submitted_events accumulates across clicks: 2, 4, 6, then 10.
  std::uint64_t events = 0;
  for (const Case& c : cases) {
    auto clicked = backend_.send_mouse_click(c.kind);
    ASSERT_TRUE(clicked);
    events += c.flags.size();
    EXPECT_EQ(clicked->submitted_events, events);
    std::vector<std::uint32_t> flags;
    for (const DeliveredInput& d : delivered()) {
      // Only the flags may be set; the rest of the record must be zero.
      EXPECT_EQ(d.mouse, (winport::MouseInput{.flags = d.mouse.flags}));  // dx, dy and data 0
      flags.push_back(d.mouse.flags);
    }
    EXPECT_EQ(flags, c.flags);
  }
  // One SendInput call per click, even for the four-record double click.
  EXPECT_EQ(sim().send_input_calls(), 4u);
  const auto l = lines();
  // The last three lines belong to the double click; its target outcome is logged as unknown.
  EXPECT_THAT(std::vector<std::string>(l.end() - 3, l.end()),
              ElementsAre("mouse_click phase=requested kind=DoubleLeft",
                          "mouse_click phase=submit requested=4 submitted=4 release_only=false",
                          "mouse_click phase=completed kind=DoubleLeft terminal_result=submitted "
                          "target_result=unknown elapsed_ms=0"));
}

TEST_F(SendInputTest, AClickWhileTheButtonIsHeldSendsNothing) {
  // Holding left makes both left-button kinds refuse, before any call is made.
  sim().set_mouse_button_held(winport::MouseButton::left, true);
  for (MouseClickKind kind : {MouseClickKind::left, MouseClickKind::double_left}) {
    auto clicked = backend_.send_mouse_click(kind);
    ASSERT_FALSE(clicked);
    EXPECT_EQ(clicked.error().display_text(),
              "SendInput failed: SendInput backend failed with unknown delivery state: mouse button already held; "
              "click skipped");
  }
  EXPECT_EQ(sim().send_input_calls(), 0u);
  EXPECT_EQ(backend_.send_input_status_snapshot().last_error,
            "SendInput mouse click：SendInput backend failed with unknown delivery state: mouse button already held; "
            "click skipped");
  // Only the held button blocks; a right click still goes through.
  EXPECT_TRUE(backend_.send_mouse_click(MouseClickKind::right));  // another button is free
}

TEST_F(SendInputTest, APartialClickReleasesADownWithoutItsUp) {
  struct Case {
    MouseClickKind kind;
    std::uint32_t accepted;
    bool release_refused;
    std::string text;
    bool left_down_after;
  };
  // An odd accepted count leaves a down without its up, so a release-only submission of one record
  // is sent. With 1 accepted it succeeds and the button comes up. With 3, the second rule refuses
  // it and left stays down. Counts of 0 or 2 end on a complete pair and need no release.
  const Case cases[] = {
      {MouseClickKind::left, 1, false, "mouse click submitted 1/2 events cleanup=released", false},
      {MouseClickKind::left, 0, false, "mouse click submitted 0/2 events cleanup=not_needed", false},
      {MouseClickKind::double_left, 2, false, "mouse click submitted 2/4 events cleanup=not_needed", false},
      {MouseClickKind::double_left, 3, true, "mouse click submitted 3/4 events cleanup=release_failed", true},
  };
  for (const Case& c : cases) {
    ManualWorld env;
    std::vector<std::string> log;
    WindowsSendInput backend(SendInputOptions{
        .clock = &env.clock, .world = env.world.get(), .log = [&](std::string l) { log.push_back(std::move(l)); }, .arm_open_with_guard = {}});
    // limit(1) means this rule is used by the click submission itself.
    ASSERT_TRUE(env.sim().add_rule(OpRule::failing("SendInput", SimFailure::accepting(c.accepted)).limit(1)));
    if (c.release_refused) {
      // A second one-shot rule, so the release-only submission after the cut click is refused.
      ASSERT_TRUE(env.sim().add_rule(OpRule::failing("SendInput", SimFailure::win32_code(5)).limit(1)));
    }
    auto clicked = backend.send_mouse_click(c.kind);
    ASSERT_FALSE(clicked);
    EXPECT_EQ(clicked.error().display_text(),
              "SendInput failed: SendInput backend failed with unknown delivery state: " + c.text);
    EXPECT_EQ(InputSim(*env.world).mouse_button_down(winport::MouseButton::left), c.left_down_after) << c.text;
    EXPECT_THAT(log, ::testing::Contains(HasSubstr("terminal_result=failed")));
    // Only odd counts log the release-only submission; a refused release shows submitted=0.
    if (c.accepted % 2 == 1) {
      EXPECT_THAT(log, ::testing::Contains("mouse_click phase=submit requested=1 submitted=" +
                                           std::string(c.release_refused ? "0" : "1") + " release_only=true"));
    }
  }
}

TEST_F(SendInputTest, WheelStepsAndTheirRange) {
  // One event carries the whole turn: 100 steps of 120 make a delta of -12000, negative for down.
  auto turned = backend_.send_mouse_wheel(ScrollDirection::down, 100);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->submitted_events, 1u);
  // A single step up gives +120.
  ASSERT_TRUE(backend_.send_mouse_wheel(ScrollDirection::up, 1));
  const auto events = delivered();
  ASSERT_EQ(events.size(), 2u);
  // 0x0800 is the wheel flag; the negative delta travels as its unsigned 32-bit form.
  EXPECT_EQ(events[0].mouse, (winport::MouseInput{.mouse_data = static_cast<std::uint32_t>(-12000), .flags = 0x0800}));
  EXPECT_EQ(events[1].mouse.mouse_data, 120u);
  EXPECT_THAT(lines(), ::testing::IsSupersetOf({"mouse_wheel phase=requested direction=Down steps=100 delta=-12000",
                                                "mouse_wheel phase=completed terminal_result=submitted direction=Down "
                                                "events=1 target_result=unknown elapsed_ms=0"}));

  // Both values lie outside 1..=100 and are refused without a SendInput call, though the request
  // is still logged with its delta (101 × 120 = 12120).
  for (std::uint16_t steps : {0, 101}) {
    auto refused = backend_.send_mouse_wheel(ScrollDirection::up, steps);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display_text(),
              "SendInput failed: SendInput backend failed with unknown delivery state: mouse amount must be within "
              "1..=100");
  }
  EXPECT_EQ(backend_.send_input_status_snapshot().last_error,
            "SendInput mouse wheel：SendInput backend failed with unknown delivery state: mouse amount must be within "
            "1..=100");
  // A rejected range is logged as retryable in the send_input domain.
  EXPECT_THAT(lines(), ::testing::IsSupersetOf({"mouse_wheel phase=requested direction=Up steps=0 delta=0",
                                                "mouse_wheel phase=requested direction=Up steps=101 delta=12120",
                                                "mouse_wheel phase=completed terminal_result=failed direction=Up "
                                                "error_domain=send_input error_code=wheel_rejected retryable=true "
                                                "elapsed_ms=0"}));

  // The next submission is accepted with 0 of its 1 event.
  accept_next(0);
  auto rejected = backend_.send_mouse_wheel(ScrollDirection::up, 3);
  ASSERT_FALSE(rejected);
  EXPECT_THAT(rejected.error().display_text(), HasSubstr("mouse wheel submission returned 0/1 events"));
  // Two good turns plus the rejected one make three calls; the range refusals made none.
  EXPECT_EQ(sim().send_input_calls(), 3u);

  // A success after the failures clears the error and counts on.
  auto again = backend_.send_mouse_wheel(ScrollDirection::up, 3);
  EXPECT_EQ(*again, (SendInputStatus{.available = true, .submitted_batches = 3, .submitted_events = 3, .last_error = {}}));
}

TEST_F(SendInputTest, MovesGoInPhysicalPixelsAndStopAtTheEdge) {
  // Starting 100 pixels from the left edge.
  sim().set_cursor({100, 500});
  // 2000 is the largest allowed distance; the cursor stops at the last column, 1919, so the
  // observed move is 1919 − 100 = 1819.
  auto moved = backend_.send_mouse_move(MoveDirection::right, 2000);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->submitted_events, 1u);
  EXPECT_EQ(sim().cursor(), (winport::Point{1919, 500}));  // the screen is 1920 wide
  ASSERT_TRUE(backend_.send_mouse_move(MoveDirection::up, 30));
  EXPECT_EQ(sim().cursor(), (winport::Point{1919, 470}));
  EXPECT_THAT(lines(), ::testing::IsSupersetOf(
                           {"mouse_move phase=requested direction=Right distance=2000",
                            "mouse_move phase=observed moved_x=1819 moved_y=0",
                            "mouse_move phase=completed direction=Right terminal_result=submitted elapsed_ms=0",
                            "mouse_move phase=observed moved_x=0 moved_y=-30"}));
  // Set in the per-monitor space; the thread's own awareness comes back afterwards.
  for (const auto& set : sim().cursor_sets()) {
    EXPECT_EQ(set.caller_context, winport::kDpiAwarenessContextPerMonitorAwareV2);
  }
  // Afterwards the thread is back to unaware, the context it had before.
  EXPECT_EQ(winport::get_thread_dpi_awareness_context(*env_.world), winport::kDpiAwarenessContextUnaware);
  // Moves position the cursor directly; none of them goes through SendInput.
  EXPECT_EQ(sim().send_input_calls(), 0u);

  // Both values lie outside 1..=2000 and are refused.
  for (std::uint16_t distance : {0, 2001}) {
    auto refused = backend_.send_mouse_move(MoveDirection::left, distance);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display_text(),
              "SendInput failed: SendInput backend failed with unknown delivery state: mouse amount must be within "
              "1..=2000");
  }
  // The status prefix names the cursor call, not SendInput.
  EXPECT_EQ(backend_.send_input_status_snapshot().last_error,
            "SetPhysicalCursorPos：SendInput backend failed with unknown delivery state: mouse amount must be within "
            "1..=2000");
}

TEST_F(SendInputTest, MoveFailuresAndTheAwarenessRestored) {
  struct Case {
    std::string call;
    std::uint32_t code;
    std::string text;
  };
  // Each step of a move fails in turn. The first two report fixed texts instead of the system's,
  // while the cursor calls carry the system text for code 5.
  const Case cases[] = {
      {"GetThreadDpiAwarenessContext", 5, "cannot read thread DPI awareness context"},
      {"SetThreadDpiAwarenessContext", 87, "cannot establish physical cursor coordinate context"},
      {"GetPhysicalCursorPos", 5, "Access is denied. (0x80070005)"},
      {"SetPhysicalCursorPos", 5, "Access is denied. (0x80070005)"},
  };
  // A non-default context, so the tests can see that each failing move puts it back.
  ASSERT_TRUE(winport::set_thread_dpi_awareness_context(winport::kDpiAwarenessContextSystemAware, *env_.world));
  // Each rule fails one call and is then used up, so the next case fails at its own step.
  for (const Case& c : cases) {
    rule(OpRule::failing(c.call, SimFailure::win32_code(c.code)).limit(1));
    auto moved = backend_.send_mouse_move(MoveDirection::down, 10);
    ASSERT_FALSE(moved) << c.call;
    EXPECT_EQ(moved.error().display_text(), "SendInput failed: SendInput backend failed with unknown delivery state: " + c.text);
    // Restored even when reading or setting the context is the step that failed.
    EXPECT_EQ(winport::get_thread_dpi_awareness_context(*env_.world), winport::kDpiAwarenessContextSystemAware)
        << c.call;
    EXPECT_EQ(lines().back(), "mouse_move phase=completed direction=Down terminal_result=failed elapsed_ms=0");
  }
  // Every move failed, so the cursor is still at 960,540.
  EXPECT_EQ(sim().cursor(), (winport::Point{960, 540}));
}

// --- Two callers at once ----------------------------------------------------------------------------

// A held chord thread and a tap thread, with some submissions only partly taken: each tap
// (with its rollback) reaches the application in one piece, and no key stays down.
TEST(SendInputConcurrency, TapsNeverLandInsideAnotherOperation) {
  // One world and clock shared by two independent backends, one per thread.
  ManualWorld env;
  InputSim sim(*env.world);
  auto quiet = [](std::string) {};
  WindowsSendInput chord_backend(SendInputOptions{.clock = &env.clock, .world = env.world.get(), .log = quiet, .arm_open_with_guard = {}});
  WindowsSendInput tap_backend(SendInputOptions{.clock = &env.clock, .world = env.world.get(), .log = quiet, .arm_open_with_guard = {}});
  // Left shift and F9 differ from the tap's control and c, which lets the scan below tell whose
  // event is whose.
  const KeyChord held{{KeyCode::left_shift, KeyCode::f9}};
  constexpr int kCycles = 500;
  constexpr int kTaps = 2000;

  std::atomic<bool> chords_done{false};
  std::thread chords([&] {
    for (int i = 0; i < kCycles; ++i) {
      // As the BLE worker does, a chord that could not be pressed is not released.
      if (chord_backend.send_key_down(held)) (void)chord_backend.send_key_up(held);
    }
    chords_done = true;
  });
  std::thread taps([&] {
    for (int i = 0; i < kTaps; ++i) {
      // Now and then a submission is taken only in part, whichever operation it hits. The
      // rule is used up by the time this tap returns, so a rollback never meets one.
      if (i % 7 == 0) {
        (void)env.sim().add_rule(OpRule::failing("SendInput", SimFailure::accepting(static_cast<std::uint32_t>(i % 4))).limit(1));
      }
      (void)tap_backend.execute_shortcut({KeyCode::left_control, KeyCode::c});
    }
  });
  // Only the chord thread sleeps on the clock, so only it needs the clock advanced.
  while (!chords_done) {
    if (env.clock.wait_for_sleeper(chords.get_id(), 5ms)) env.clock.advance(kHeldChordPace);
  }
  chords.join();
  taps.join();
  EXPECT_TRUE(sim.keys_down().empty());

  const auto events = sim.take_delivered();
  // The simulation kept every event, so the scan below sees the full sequence.
  EXPECT_EQ(events.dropped, 0u);
  std::set<std::uint32_t> tap_down;
  std::set<std::uint32_t> down;
  std::size_t tap_events = 0;
  for (std::size_t i = 0; i < events.events.size(); ++i) {
    const DeliveredInput& e = events.events[i];
    const bool tap_key = e.hook_vk == kCtrl || e.hook_vk == kC;
    // While a tap's keys are down, nothing else reaches the application.
    ASSERT_TRUE(tap_key || tap_down.empty()) << "event " << i << " inside a tap";
    if (tap_key) {
      ++tap_events;
      if (e.up()) {
        tap_down.erase(e.hook_vk);
      } else {
        tap_down.insert(e.hook_vk);
      }
    }
    // Keys go down and up in turn, never twice the same way.
    ASSERT_EQ(down.contains(e.hook_vk), e.up()) << "event " << i;
    if (e.up()) {
      down.erase(e.hook_vk);
    } else {
      down.insert(e.hook_vk);
    }
  }
  EXPECT_TRUE(down.empty());
  // 2000 taps of four events give at most 8000; more than 4000 must arrive despite the cut
  // submissions.
  EXPECT_GT(tap_events, 4u * kTaps / 2);
}

}  // namespace
}  // namespace quelto::windows::send_input_test
