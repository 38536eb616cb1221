/*
 * Builds one ButtonGestureState per bound button from a mapping set. The owner then drives these
 * states with three calls: gesture_button_down and gesture_button_up on each edge, and
 * gesture_poll_deadlines when next_gesture_deadline comes due. Down and up arm or clear the long,
 * double and repeat deadlines and set the held, second-press, window and long-fired flags that the
 * poll reads. Rebuilding or clearing a state drops any press in progress, and the release of that
 * press is then ignored because held is false.
 */
#include "quelto-windows/keys/button_gestures.h"

#include "quelto-windows/input/send_input.h"

namespace quelto::windows {

using model::ButtonTrigger;
using model::RemoteButton;

namespace {

bool is_bound(const model::ButtonAction& a) { return !std::holds_alternative<model::DisabledAction>(a); }

bool is_lock_chord_action(const model::ButtonAction& a) {
  const auto* s = std::get_if<model::ShortcutAction>(&a);
  return s != nullptr && is_lock_chord(s->chord.keys);
}

// A deadline equal to now counts as due.
bool due(const std::optional<GestureInstant>& deadline, GestureInstant now) { return deadline && *deadline <= now; }

}  // namespace

std::optional<GestureDuration> repeat_interval_for(RemoteButton button) {
  switch (button) {
    case RemoteButton::back:
      return kBackRepeatInterval;
    case RemoteButton::right:
    case RemoteButton::left:
    case RemoteButton::down:
    case RemoteButton::up:
    case RemoteButton::volume_up:
    case RemoteButton::volume_down:
    case RemoteButton::page_up:
    case RemoteButton::page_down:
    case RemoteButton::delete_:
      return kFastRepeatInterval;
    default:
      return std::nullopt;
  }
}

std::optional<ButtonGestureState> gesture_state_for_button(const model::ButtonMappings& mappings, RemoteButton button) {
  if (!mappings.enabled) return std::nullopt;
  auto it = mappings.actions.find(button);
  if (it == mappings.actions.end()) return std::nullopt;
  const model::ButtonActionsCells& c = it->second;
  const bool single = is_bound(c.single);
  const bool dbl = is_bound(c.double_);
  const bool lng = is_bound(c.long_);
  ButtonGestureState s;
  if (!single && !dbl) {
    if (!lng) return std::nullopt;
    s.long_bound = true;
    return s;
  }
  if (!single) {
    s.double_bound = true;
    s.long_bound = lng;
    return s;
  }
  s.single_bound = true;
  // With a double or long action also bound, the single is decided at release or by the window, so
  // no repeat is set up.
  if (dbl || lng) {
    s.double_bound = dbl;
    s.long_bound = lng;
    return s;
  }
  // A single-only lock chord fires on release and never repeats; any other single-only button
  // fires on press and may repeat.
  if (is_lock_chord_action(c.single)) {
    s.single_on_release = true;
  } else {
    s.repeat_interval = repeat_interval_for(button);
  }
  return s;
}

void build_gesture_recognizer(GestureRecognizer& recognizer, const model::ButtonMappings& mappings) {
  recognizer.states.clear();
  for (std::size_t code = 0; code < model::kRemoteButtonCount; ++code) {
    const auto button = static_cast<RemoteButton>(code);
    if (auto s = gesture_state_for_button(mappings, button)) recognizer.states.emplace(button, *s);
  }
}

GestureRecognizer make_gesture_recognizer(const model::ButtonMappings& mappings) {
  GestureRecognizer r;
  build_gesture_recognizer(r, mappings);
  return r;
}

std::vector<ButtonTrigger> gesture_button_down(GestureRecognizer& recognizer, RemoteButton button, GestureInstant now) {
  auto it = recognizer.states.find(button);
  if (it == recognizer.states.end()) return {};
  ButtonGestureState& s = it->second;
  // Example: a release at 100 ms opens the window to 400 ms. A press at 250 ms cancels the pending
  // lone single and makes the next release report double.
  if (s.double_window_open) {
    s.second_press = true;
    s.double_window_open = false;
    s.double_deadline.reset();
  }
  s.held = true;
  if (s.long_bound) s.long_deadline = now + kLongPressDelay;
  // Example: up pressed at 0 ms fires single at once and arms its first repeat at 350 ms.
  if (s.single_bound && !s.double_bound && !s.long_bound && !s.single_on_release) {
    if (s.repeat_interval) s.repeat_deadline = now + kRepeatStartDelay;
    return {ButtonTrigger::single};
  }
  return {};
}

std::vector<ButtonTrigger> gesture_button_up(GestureRecognizer& recognizer, RemoteButton button, GestureInstant now) {
  auto it = recognizer.states.find(button);
  // A release with no tracked press, for example after the state was cleared or rebuilt, does
  // nothing.
  if (it == recognizer.states.end() || !it->second.held) return {};
  ButtonGestureState& s = it->second;
  s.held = false;
  s.long_deadline.reset();
  s.repeat_deadline.reset();
  // A press that already fired long reports nothing on release, even when it was the second press
  // of a double.
  if (s.long_fired) {
    s.long_fired = false;
    s.second_press = false;
    return {};
  }
  if (s.second_press) {
    s.second_press = false;
    return {ButtonTrigger::double_};
  }
  if (s.double_bound) {
    s.double_window_open = true;
    s.double_deadline = now + kDoublePressWindow;
    return {};
  }
  // With no double bound, a lock chord, or a single with a long beside it, reports single here; a
  // single-only button returns nothing, since it fired on press.
  if (!s.single_bound || s.long_bound || s.single_on_release) return {ButtonTrigger::single};
  return {};
}

std::vector<ButtonGesture> gesture_poll_deadlines(GestureRecognizer& recognizer, GestureInstant now) {
  std::vector<ButtonGesture> fired;
  for (auto& [button, s] : recognizer.states) {
    // The window ran out without a second press, so the first press is reported as a lone single.
    if (due(s.double_deadline, now)) {
      s.double_deadline.reset();
      s.double_window_open = false;
      fired.emplace_back(button, ButtonTrigger::single);
    }
    if (due(s.long_deadline, now)) {
      s.long_deadline.reset();
      // Long fires only while the button is still held, and it sets long_fired so that the coming
      // release is swallowed.
      if (s.held) {
        s.long_fired = true;
        fired.emplace_back(button, ButtonTrigger::long_);
      }
    }
    if (s.repeat_interval && due(s.repeat_deadline, now)) {
      if (s.held) {
        // The next repeat is counted from now, not from the missed deadline. A deadline of 450 ms
        // polled at 620 ms fires one single and rearms at 720 ms.
        s.repeat_deadline = now + *s.repeat_interval;
        fired.emplace_back(button, ButtonTrigger::single);
      } else {
        s.repeat_deadline.reset();
      }
    }
  }
  return fired;
}

std::optional<GestureInstant> next_gesture_deadline(const GestureRecognizer& recognizer) {
  return fold_gesture_deadlines(recognizer.states, std::nullopt);
}

void clear_gesture_state(ButtonGestureState& s) {
  s.long_deadline.reset();
  s.double_deadline.reset();
  s.repeat_deadline.reset();
  s.held = false;
  s.second_press = false;
  s.double_window_open = false;
  s.long_fired = false;
}

void clear_gesture_state(GestureRecognizer& recognizer, RemoteButton button) {
  auto it = recognizer.states.find(button);
  if (it != recognizer.states.end()) clear_gesture_state(it->second);
}

void reset_all_gesture_states(GestureRecognizer& recognizer) {
  for (auto& [button, s] : recognizer.states) clear_gesture_state(s);
}

}  // namespace quelto::windows
