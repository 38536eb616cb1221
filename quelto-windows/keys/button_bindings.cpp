/*
 * Holds three process-wide records, each allocated once and each behind its own mutex: the
 * bindings table, the re-sync hook and the listener list. Applying a set validates it, swaps it
 * into the table under the writer lock, then copies the hook out and calls it with no lock held.
 * Readers take copies under shared locks, so what they hold stays valid after later changes. The
 * other functions are lookups over a set the caller passes in.
 */
#include "quelto-windows/keys/button_bindings.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "quelto-windows/apps/app_list.h"

namespace quelto::windows {

namespace {

using model::ButtonAction;
using model::ButtonMappings;
using model::SendInputError;

ButtonMappings empty_bindings() {
  ButtonMappings m;
  m.enabled = false;
  return m;
}

struct BindingsTable {
  std::shared_mutex m;
  ButtonMappings bindings = empty_bindings();
};

// Created on first use and never freed, so readers at exit are safe.
BindingsTable& table() {
  static auto* t = new BindingsTable();
  return *t;
}

// Apply copies the hook out under this mutex and calls the copy after unlocking, so the hook may
// itself call set_model_key_resync.
struct ResyncSlot {
  std::mutex m;
  ModelKeyResync resync;
};

ResyncSlot& resync_slot() {
  static auto* s = new ResyncSlot();
  return *s;
}

struct ListenerList {
  std::shared_mutex m;
  std::vector<ButtonEventListener> listeners;
};

ListenerList& listener_list() {
  static auto* l = new ListenerList();
  return *l;
}

// For example, a limit of 100 gives "mouse amount must be within 1..=100".
SendInputError mouse_amount_error(std::uint16_t max) {
  return model::UnknownDeliveryState{"mouse amount must be within 1..=" + std::to_string(max)};
}

// Chord errors come from model::validate_key_chord unchanged. Scroll and move amounts outside 1 to
// the limit, zero included, give the amount error, and every other action kind passes.
std::optional<SendInputError> cell_error(const ButtonAction& action) {
  if (const auto* s = std::get_if<model::ShortcutAction>(&action)) {
    auto chord = model::validate_key_chord(s->chord.keys);
    if (!chord) return chord.error();
    return std::nullopt;
  }
  if (const auto* s = std::get_if<model::ScrollAction>(&action)) {
    if (s->steps < 1 || s->steps > kMaxScrollSteps) return mouse_amount_error(kMaxScrollSteps);
    return std::nullopt;
  }
  if (const auto* m = std::get_if<model::MouseMoveAction>(&action)) {
    if (m->distance < 1 || m->distance > kMaxMoveDistance) return mouse_amount_error(kMaxMoveDistance);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

base::Expected<ButtonMappings, SendInputError> validate_button_bindings(ButtonMappings bindings) {
  auto apps = normalize_app_list(std::move(bindings.applications));
  // A failing application list is wrapped as UnknownDeliveryState before any action is looked at.
  if (!apps) return base::fail(SendInputError(model::UnknownDeliveryState{apps.error()}));
  bindings.applications = std::move(*apps);
  // Within one button the cells are checked single, double, long, so a bad double is reported
  // before a bad long of the same button.
  for (const auto& [button, cells] : bindings.actions) {
    for (const ButtonAction* action : {&cells.single, &cells.double_, &cells.long_}) {
      if (auto error = cell_error(*action)) return base::fail(std::move(*error));
    }
  }
  return bindings;
}

void set_model_key_resync(ModelKeyResync resync) {
  std::lock_guard lock(resync_slot().m);
  resync_slot().resync = std::move(resync);
}

base::Expected<void, std::string> apply_button_bindings(ButtonMappings bindings) {
  auto valid = validate_button_bindings(std::move(bindings));
  if (!valid) return base::fail(model::format_send_input_error(valid.error()));
  {
    BindingsTable& t = table();
    ButtonMappings old;
    std::unique_lock lock(t.m);
    // The previous set is moved into old so that its destruction runs after the unlock, and
    // writers and readers wait only for the swap.
    old = std::exchange(t.bindings, std::move(*valid));
    lock.unlock();  // the old set is freed outside the lock
  }
  ModelKeyResync resync;
  {
    std::lock_guard lock(resync_slot().m);
    resync = resync_slot().resync;
  }
  // The re-sync runs after the lock is released: it may read the table again.
  if (!resync) return {};
  return resync();
}

ButtonMappings snapshot_button_bindings() {
  BindingsTable& t = table();
  std::shared_lock lock(t.m);
  return t.bindings;
}

std::uint64_t bound_buttons_mask(const ButtonMappings& bindings) {
  if (!bindings.enabled) return 0;
  std::uint64_t mask = 0;
  for (const auto& [button, cells] : bindings.actions) {
    const bool any = !std::holds_alternative<model::DisabledAction>(cells.single) ||
                     !std::holds_alternative<model::DisabledAction>(cells.double_) ||
                     !std::holds_alternative<model::DisabledAction>(cells.long_);
    // For example, a button of code 3 with only its long cell bound sets 0x8. The shift needs
    // every button code below 64.
    if (any) mask |= std::uint64_t{1} << static_cast<unsigned>(button);
  }
  return mask;
}

model::ButtonActionsCells clone_button_actions(const model::ButtonActionsCells& cells) { return cells; }

model::ButtonActionsCells lookup_button_actions(const ButtonMappings& bindings, model::RemoteButton button) {
  auto it = bindings.actions.find(button);
  if (it == bindings.actions.end()) return model::ButtonActionsCells{};
  return clone_button_actions(it->second);
}

ButtonAction resolve_gesture_action(const ButtonMappings& bindings, model::RemoteButton button,
                                    model::ButtonTrigger trigger) {
  auto it = bindings.actions.find(button);
  if (it == bindings.actions.end()) return model::DisabledAction{};
  // model::cell picks the trigger's cell, so an entry whose cell is disabled also gives
  // DisabledAction.
  return model::cell(it->second, trigger);
}

std::optional<model::RemoteButton> button_for_helper_key_code(std::uint16_t code) {
  switch (code) {
    case 0x80:
      return model::RemoteButton::volume_up;
    case 0x81:
      return model::RemoteButton::volume_down;
    case 0xF1:
      return model::RemoteButton::back;
    default:
      return std::nullopt;
  }
}

void add_button_event_listener(ButtonEventListener listener) {
  ListenerList& l = listener_list();
  std::unique_lock lock(l.m);
  l.listeners.push_back(std::move(listener));
}

// A listener added after this copy is taken is seen only on the next call.
std::vector<ButtonEventListener> button_event_listeners() {
  ListenerList& l = listener_list();
  std::shared_lock lock(l.m);
  return l.listeners;
}

// Each record is reset under its own lock in turn, so a concurrent reader may see the table reset
// before the listeners are cleared.
void reset_button_bindings_for_tests() {
  {
    std::unique_lock lock(table().m);
    table().bindings = empty_bindings();
  }
  set_model_key_resync({});
  std::unique_lock lock(listener_list().m);
  listener_list().listeners.clear();
}

}  // namespace quelto::windows
