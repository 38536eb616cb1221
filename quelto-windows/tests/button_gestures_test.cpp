// The gesture recogniser driven along timelines on the manual clock: an owner that polls
// exactly at each deadline (as the engine loop does) and feeds the edges at their times.

#include "quelto-windows/keys/button_gestures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelto-windows/keys/button_bindings.h"

namespace quelto::windows::gestures_test {
namespace {

using model::ButtonAction;
using model::ButtonActionsCells;
using model::ButtonMappings;
using model::ButtonTrigger;
using model::KeyCode;
using model::RemoteButton;
using std::chrono::milliseconds;

// Drives the gesture recogniser through scripted press and release timelines on a manual clock and
// checks which triggers fire and when. Timeline feeds each edge at its time. Before each edge it
// polls every deadline at or before that time, moving the clock exactly onto each one, so a
// deadline equal to an edge's time fires before that edge. The later tests call the recogniser
// functions directly to check late polls, re-arming on a repeated down, deadline folding, resets
// and the per-button repeat intervals. All times in the expectations are milliseconds from the
// start.
const ButtonAction kClick = model::MouseClickAction{};
const ButtonAction kLock = model::ShortcutAction{model::KeyChord{{KeyCode::left_windows, KeyCode::l}}};

// Puts one button's cells into otherwise default mappings; the string overload below builds those
// cells from letters.
ButtonMappings bind(RemoteButton b, ButtonActionsCells cells) {
  ButtonMappings m;
  m.actions[b] = std::move(cells);
  return m;
}
// Each of S, D and L found in which binds the single, double or long cell to kClick. Order and
// repeated letters make no difference, and an empty string leaves all three cells unset, as the
// "no bound cell" case relies on.
ButtonMappings bind(RemoteButton b, const std::string& which) {
  ButtonActionsCells c;
  if (which.find('S') != std::string::npos) c.single = kClick;
  if (which.find('D') != std::string::npos) c.double_ = kClick;
  if (which.find('L') != std::string::npos) c.long_ = kClick;
  return bind(b, c);
}

// One press (down true) or release of the timeline's button, at ms from the start.
struct Edge {
  int ms;
  bool down;
};

// Runs the edges of one button from t = 0 and polls on time until `end_ms`; the result
// lists "<ms>:<trigger>" in firing order.
class Timeline {
 public:
  // t0_ reads clock_ here, which works only because clock_ is declared before r_ and t0_; moving
  // clock_ below them would read the clock before it is constructed.
  explicit Timeline(const ButtonMappings& m) : r_(make_gesture_recognizer(m)), t0_(clock_.now()) {}

  // Triggers returned by an edge are recorded at the edge's own time, because poll_until has
  // already moved the clock there. Polling then continues to end_ms so that window ends and
  // repeats after the last edge still appear.
  std::vector<std::string> run(RemoteButton b, const std::vector<Edge>& edges, int end_ms) {
    for (const Edge& e : edges) {
      poll_until(e.ms);
      auto fired = e.down ? gesture_button_down(r_, b, clock_.now()) : gesture_button_up(r_, b, clock_.now());
      for (ButtonTrigger t : fired) record(t);
    }
    poll_until(end_ms);
    return out_;
  }

  GestureRecognizer& recognizer() { return r_; }
  base::ManualClock& clock() { return clock_; }
  // Converts an offset in milliseconds into an instant on this timeline's clock.
  GestureInstant at(int ms) const { return t0_ + milliseconds(ms); }

 private:
  // Loops while the earliest deadline is at or before ms: it moves the clock exactly onto it,
  // polls, records what fired and asks again, since a poll can schedule the next repeat. Only then
  // does the clock move to ms itself. For "S+L held to 550", the long deadline at 550 is polled
  // here before the release at 550 is fed, giving 550:long instead of a single.
  void poll_until(int ms) {
    while (auto d = next_gesture_deadline(r_)) {
      if (*d > at(ms)) break;
      clock_.advance(*d - clock_.now());
      for (const auto& [button, t] : gesture_poll_deadlines(r_, clock_.now())) record(t);
    }
    clock_.advance(at(ms) - clock_.now());
  }
  // Entries read like "350:single": the elapsed whole milliseconds and the trigger's wire name.
  void record(ButtonTrigger t) {
    out_.push_back(std::to_string(base::whole_ms(clock_.now() - t0_)) + ":" + std::string(model::wire_name(t)));
  }

  base::ManualClock clock_;
  GestureRecognizer r_;
  GestureInstant t0_;
  std::vector<std::string> out_;
};

using Fired = std::vector<std::string>;

// bound uses the letters of the string overload of bind; expected is the whole ordered list the
// timeline must return.
struct Case {
  const char* name;
  RemoteButton button;
  std::string bound;
  std::vector<Edge> edges;
  int end_ms;
  Fired expected;
};

TEST(GestureTimelines, PerBoundCombination) {
  using B = RemoteButton;
  // The numbers follow from the timings these cases pin down: first repeat 350 after the press,
  // then every 100 (every 50 for back), long after 550 held, and a double window ending 300 after
  // release. In "second press 350 after release", the release at 100 closes its window at 400 with
  // a single, and the press at 450 starts over with a window ending at 800. With D bound, even a
  // 2000 ms hold waits for the window (2300:single).
  const std::vector<Case> cases = {
      {"S only, no repeat button", B::ok, "S", {{0, true}, {1000, false}}, 2000, {"0:single"}},
      {"S only, press after press", B::ok, "S", {{0, true}, {50, false}, {100, true}, {150, false}}, 500,
       {"0:single", "100:single"}},
      {"S only, volume repeats from 350 every 100", B::volume_up, "S", {{0, true}, {1000, false}}, 2000,
       {"0:single", "350:single", "450:single", "550:single", "650:single", "750:single", "850:single",
        "950:single"}},
      {"S only, back repeats every 50", B::back, "S", {{0, true}, {520, false}}, 1000,
       {"0:single", "350:single", "400:single", "450:single", "500:single"}},
      {"S only, release just before the first repeat", B::up, "S", {{0, true}, {349, false}}, 1000, {"0:single"}},
      {"S+L released at 549", B::ok, "SL", {{0, true}, {549, false}}, 1500, {"549:single"}},
      {"S+L held to 550", B::ok, "SL", {{0, true}, {550, false}}, 1500, {"550:long"}},
      {"S+L long, then a fresh press", B::ok, "SL", {{0, true}, {900, false}, {1000, true}, {1100, false}}, 2000,
       {"550:long", "1100:single"}},
      {"S+D single when the window ends", B::ok, "SD", {{0, true}, {100, false}}, 1000, {"400:single"}},
      {"S+D second press 250 after release", B::ok, "SD", {{0, true}, {100, false}, {350, true}, {400, false}}, 1000,
       {"400:double"}},
      {"S+D second press 350 after release is a new first press", B::ok, "SD",
       {{0, true}, {100, false}, {450, true}, {500, false}}, 1500, {"400:single", "800:single"}},
      {"S+D held long: no long, window opens at release", B::ok, "SD", {{0, true}, {2000, false}}, 3000,
       {"2300:single"}},
      {"S+D+L held: long, no window, no single", B::ok, "SDL", {{0, true}, {700, false}}, 2000, {"550:long"}},
      {"S+D+L second press held: long drops the double", B::ok, "SDL",
       {{0, true}, {100, false}, {200, true}, {900, false}}, 2000, {"750:long"}},
      {"S+D+L quick double", B::ok, "SDL", {{0, true}, {100, false}, {200, true}, {300, false}}, 1000,
       {"300:double"}},
      {"D only: window end gives single", B::menu, "D", {{0, true}, {100, false}}, 1000, {"400:single"}},
      {"D+L hold", B::menu, "DL", {{0, true}, {600, false}}, 1000, {"550:long"}},
      {"L only short press", B::home, "L", {{0, true}, {100, false}}, 1000, {"100:single"}},
      {"L only held", B::home, "L", {{0, true}, {800, false}}, 1000, {"550:long"}},
      {"release without press", B::ok, "SD", {{100, false}}, 1000, {}},
      {"no bound cell: no entry", B::ok, "", {{0, true}, {100, false}, {150, true}, {200, false}}, 1000, {}},
  };
  // A fresh Timeline and recogniser per case, so no press state carries over; the case name goes
  // into the failure output.
  for (const Case& c : cases) {
    Timeline tl(bind(c.button, c.bound));
    EXPECT_EQ(tl.run(c.button, c.edges, c.end_ms), c.expected) << c.name;
  }
}

TEST(GestureTimelines, LockChordFiresAtReleaseAndNeverRepeats) {
  // Up normally repeats, but with the lock chord as its single the trigger moves to the release
  // (2000 here, after a long hold). The state records single_on_release and no repeat interval.
  Timeline tl(bind(RemoteButton::up, ButtonActionsCells{.single = kLock, .double_ = {}, .long_ = {}}));
  EXPECT_EQ(tl.run(RemoteButton::up, {{0, true}, {2000, false}}, 3000), (Fired{"2000:single"}));
  const ButtonGestureState& s = tl.recognizer().states.at(RemoteButton::up);
  EXPECT_TRUE(s.single_on_release);
  EXPECT_FALSE(s.repeat_interval);
}

TEST(GestureTimelines, DisabledSetHasNoEntries) {
  ButtonMappings m = bind(RemoteButton::ok, "SDL");
  m.enabled = false;
  // With the set disabled the recogniser keeps no per-button state at all, even though cells are
  // bound.
  EXPECT_TRUE(make_gesture_recognizer(m).states.empty());
}

TEST(GestureRecognizer, LatePollFiresOneRepeatAndReschedulesFromThePoll) {
  GestureRecognizer r = make_gesture_recognizer(bind(RemoteButton::down, "S"));
  base::ManualClock clock;
  const GestureInstant t0 = clock.now();
  EXPECT_EQ(gesture_button_down(r, RemoteButton::down, t0), std::vector<ButtonTrigger>{ButtonTrigger::single});
  // Polled 500 ms late: three intervals are due, one single fires.
  const auto fired = gesture_poll_deadlines(r, t0 + milliseconds(850));
  // However many intervals the late poll missed, only one trigger comes out. The next repeat is
  // scheduled 100 after the poll (950), not on the 350, 450, 550 grid.
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], (ButtonGesture{RemoteButton::down, ButtonTrigger::single}));
  EXPECT_EQ(next_gesture_deadline(r), t0 + milliseconds(950));
}

TEST(GestureRecognizer, SecondDownWhileHeldReArms) {
  GestureRecognizer r = make_gesture_recognizer(bind(RemoteButton::left, "S"));
  GestureRecognizer sl = make_gesture_recognizer(bind(RemoteButton::ok, "SL"));
  base::ManualClock clock;
  const GestureInstant t0 = clock.now();
  (void)gesture_button_down(r, RemoteButton::left, t0);
  // A second down while held fires another single and restarts the repeat timing: 200 + 350 puts
  // the next deadline at 550 instead of 350.
  EXPECT_EQ(gesture_button_down(r, RemoteButton::left, t0 + milliseconds(200)),
            std::vector<ButtonTrigger>{ButtonTrigger::single});
  EXPECT_EQ(next_gesture_deadline(r), t0 + milliseconds(550));
  (void)gesture_button_down(sl, RemoteButton::ok, t0);
  (void)gesture_button_down(sl, RemoteButton::ok, t0 + milliseconds(300));
  // The long deadline restarts the same way: the second down at 300 moves it to 300 + 550 = 850.
  EXPECT_EQ(next_gesture_deadline(sl), t0 + milliseconds(850));
}

TEST(GestureRecognizer, NextDeadlineIsTheEarliestAndFoldKeepsTheFirstOfEquals) {
  ButtonMappings m = bind(RemoteButton::ok, "SL");
  m.actions[RemoteButton::menu].long_ = kClick;
  m.actions[RemoteButton::up].single = kClick;
  GestureRecognizer r = make_gesture_recognizer(m);
  base::ManualClock clock;
  const GestureInstant t0 = clock.now();
  // Nothing is pressed yet, so there is no deadline.
  EXPECT_EQ(next_gesture_deadline(r), std::nullopt);
  (void)gesture_button_down(r, RemoteButton::menu, t0);                      // long at 550
  (void)gesture_button_down(r, RemoteButton::ok, t0);                        // long at 550
  (void)gesture_button_down(r, RemoteButton::up, t0 + milliseconds(300));    // repeat at 650
  // Menu and ok both wait for 550 and up for 650, so the earliest is 550.
  EXPECT_EQ(next_gesture_deadline(r), t0 + milliseconds(550));
  // A deadline passed in that is earlier stays; a later one is replaced.
  EXPECT_EQ(fold_gesture_deadlines(r.states, t0 + milliseconds(10)), t0 + milliseconds(10));
  EXPECT_EQ(fold_gesture_deadlines(r.states, t0 + milliseconds(900)), t0 + milliseconds(550));
  std::map<RemoteButton, ButtonGestureState> idle = {{RemoteButton::ok, ButtonGestureState{}}};
  // A state with nothing pending, folded with no deadline passed in, gives none.
  EXPECT_EQ(fold_gesture_deadlines(idle, std::nullopt), std::nullopt);
}

TEST(GestureRecognizer, ResetAndRebuildForgetPressesButKeepConfiguration) {
  ButtonMappings m = bind(RemoteButton::ok, "SD");
  m.actions[RemoteButton::up].single = kClick;
  GestureRecognizer r = make_gesture_recognizer(m);
  base::ManualClock clock;
  const GestureInstant t0 = clock.now();
  (void)gesture_button_down(r, RemoteButton::ok, t0);
  (void)gesture_button_up(r, RemoteButton::ok, t0 + milliseconds(50));  // window open
  (void)gesture_button_down(r, RemoteButton::up, t0);                   // repeat armed
  // Drops the open window, the armed repeat and the held press, as the checks below show. Each
  // state's configuration (repeat interval, double_bound) stays.
  reset_all_gesture_states(r);
  EXPECT_EQ(next_gesture_deadline(r), std::nullopt);
  EXPECT_TRUE(gesture_poll_deadlines(r, t0 + milliseconds(5000)).empty());  // the window's single is dropped
  // Up's press was forgotten, so its release fires nothing.
  EXPECT_TRUE(gesture_button_up(r, RemoteButton::up, t0 + milliseconds(100)).empty());
  EXPECT_EQ(r.states.at(RemoteButton::up).repeat_interval, kFastRepeatInterval);
  EXPECT_TRUE(r.states.at(RemoteButton::ok).double_bound);

  (void)gesture_button_down(r, RemoteButton::ok, t0);
  // Rebuilding from the same mappings also forgets ok's held press, so its release fires no
  // single.
  build_gesture_recognizer(r, m);
  EXPECT_TRUE(gesture_button_up(r, RemoteButton::ok, t0 + milliseconds(10)).empty());
}

TEST(GestureRecognizer, RepeatIntervalsByButton) {
  using B = RemoteButton;
  // Direction, volume, page and delete buttons use the fast interval and back its own; the buttons
  // in the second loop get none and so never repeat.
  for (B b : {B::right, B::left, B::down, B::up, B::volume_up, B::volume_down, B::page_up, B::page_down, B::delete_}) {
    EXPECT_EQ(repeat_interval_for(b), kFastRepeatInterval) << model::wire_name(b);
  }
  EXPECT_EQ(repeat_interval_for(B::back), kBackRepeatInterval);
  for (B b : {B::ok, B::tv, B::home, B::menu, B::power, B::volume_mute, B::play_pause}) {
    EXPECT_EQ(repeat_interval_for(b), std::nullopt) << model::wire_name(b);
  }
}

}  // namespace
}  // namespace quelto::windows::gestures_test
