/*
 * Drives the Q5 takeover: set_q5_mapping_enabled stops any earlier takeover, raises the takeover
 * flag so the consumer-mapping worker stays off, starts the installed helper with a fresh channel
 * and spawns a loop that reads the helper's held-button sets. The loop turns them into edges,
 * gestures and bound actions until the channel closes, presence fails or an idle message arrives,
 * then releases every held button, lowers the flag, waits for the helper to stop and re-syncs. One
 * process-wide state, created lazily, holds the helper link and the loop thread; its mutex
 * serialises starts and stops.
 */
#include "quelto-windows/keys/q5_mapping.h"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "base/scope_exit.h"
#include "base/thread.h"
#include "quelto-windows/ble/remote_voice_flags.h"
#include "quelto-windows/input/q5_exit.h"
#include "quelto-windows/input/send_input.h"
#include "quelto-windows/apps/app_launcher.h"
#include "quelto-windows/keys/button_bindings.h"
#include "quelto-windows/keys/button_gestures.h"
#include "quelto-windows/keys/t1_consumer_mapping.h"
#include "quelto-windows/link/link_log.h"
#include "winport/ble.h"
#include "winport/devices.h"

namespace quelto::windows {

using model::RemoteButton;

namespace {

// Each receive waits at most this long, so gesture deadlines are polled at least this often even
// when no report comes.
constexpr auto kQ5TakeoverTurn = std::chrono::milliseconds(10);
constexpr const char* kQ5TakeoverThreadName = "quelto-q5-takeover";
// How often the ended loop re-reads the helper's status while waiting for it to stop running.
constexpr auto kQ5HelperStopPoll = std::chrono::milliseconds(20);
constexpr std::string_view kQ5HelperStoppedDetail = "增强按键已关闭";

// The Q5 helper while the key-helper side has installed none: never started, and every
// start refused as a component that is not there.
class AbsentQ5Helper final : public Q5HelperLink {
 public:
  model::KeyHelperStatus status() const override {
    std::lock_guard lock(m_);
    return status_;
  }
  base::Expected<void, std::string> start(const std::string&, const std::string&, EngineSender,
                                          std::function<bool()>) override {
    return base::fail(std::string(kQ5HelperNotAvailableText));
  }
  void stop() override { set("stopped", std::string(kQ5HelperStoppedDetail)); }
  void set_failed(const std::string& detail) override { set("failed", detail); }

 private:
  // Only a change of phase is logged; the detail is replaced and running is cleared on every call.
  void set(std::string phase, std::string detail) {
    std::lock_guard lock(m_);
    if (status_.phase != phase) link_log_line("enhanced_keys phase=" + phase);
    status_.phase = std::move(phase);
    status_.detail = std::move(detail);
    status_.running = false;
  }

  mutable std::mutex m_;
  model::KeyHelperStatus status_;
};

// m serialises set_q5_mapping_enabled and stop_q5_mapping; helper is read and replaced under
// q5_state_creation_mutex instead.
struct Q5TakeoverState {
  std::mutex m;
  std::shared_ptr<Q5HelperLink> helper;
  // Its stop is the helper's: its reports channel closes.
  base::StoppableThread loop;
};

std::mutex& q5_state_creation_mutex() {
  // Allocated and never deleted, so no static destructor runs for this mutex.
  static std::mutex* const m = new std::mutex;
  return *m;
}

Q5TakeoverState*& q5_state_slot() {
  static Q5TakeoverState* state = nullptr;
  return state;
}

// Created on first use, never destroyed.
Q5TakeoverState& q5_takeover_state() {
  std::lock_guard lock(q5_state_creation_mutex());
  Q5TakeoverState*& state = q5_state_slot();
  if (state == nullptr) {
    state = new Q5TakeoverState;
    state->helper = std::make_shared<AbsentQ5Helper>();
  }
  return *state;
}

// Takes the creation lock again after q5_takeover_state released it; the shared_ptr copy keeps
// this helper alive even if set_q5_helper_link replaces it meanwhile.
std::shared_ptr<Q5HelperLink> q5_helper() {
  Q5TakeoverState& s = q5_takeover_state();
  std::lock_guard lock(q5_state_creation_mutex());
  return s.helper;
}

void run_q5_takeover_loop(base::Receiver<EngineMessage> rx, std::function<bool()> presence,
                          std::shared_ptr<Q5HelperLink> helper) {
  model::ButtonMappings bindings = snapshot_button_bindings();
  GestureRecognizer recognizer = q5_gesture_recognizer(bindings);
  const InputActionRunner runner = new_private_action_runner();
  RemoteVoiceFlags& voice = remote_voice_flags();
  // Only the change counter is compared, so any toggle of the voice flag between turns, even one
  // back to its old value, rebuilds the recognizer.
  std::uint64_t voice_changes = voice.t1q5_voice_active_changes.load();
  std::set<RemoteButton> held;
  base::Clock& clock = base::default_clock();
  for (;;) {
    auto got = rx.recv_for(kQ5TakeoverTurn);
    // A timeout is not an end: the turn still checks presence, bindings and deadlines.
    if (!got && got.error() == base::RecvError::disconnected) break;
    if (!presence()) break;
    model::ButtonMappings fresh = snapshot_button_bindings();
    const std::uint64_t now_changes = voice.t1q5_voice_active_changes.load();
    // The old recognizer's pending gestures are reset before it is replaced, so nothing begun
    // under the old table fires under the new one.
    if (!(fresh == bindings) || now_changes != voice_changes) {
      reset_all_gesture_states(recognizer);
      bindings = std::move(fresh);
      recognizer = q5_gesture_recognizer(bindings);
      voice_changes = now_changes;
    }
    // Actions run only while the helper's phase is "ready" and no T1/Q5 voice session is active;
    // edges are reported either way.
    const bool active = helper->status().phase == "ready" && !voice.t1q5_voice_active.load();
    const auto now = clock.now();
    if (got) {
      if (std::holds_alternative<G10Idle>(*got)) break;
      if (const auto* report = std::get_if<G10Report>(&*got)) {
        // Each report is the whole held set, not a delta: held {A, B} then a report {B, C} yields
        // a release of A and a press of C.
        std::set<RemoteButton> next(report->buttons.begin(), report->buttons.end());
        const ButtonEdges edges = held_set_edges(held, next);
        held = std::move(next);
        for (const ButtonEdge& edge : edges) {
          notify_button_edges({edge});
          // notify_button_edges runs before this check, so listeners see edges even while actions
          // are suppressed.
          if (!active) continue;
          const auto triggers = edge.pressed ? gesture_button_down(recognizer, edge.button, now)
                                             : gesture_button_up(recognizer, edge.button, now);
          for (model::ButtonTrigger trigger : triggers) fire_model_binding(runner, bindings, edge.button, trigger);
        }
      }
    }
    if (active) {
      // Deadline-driven triggers (holds, repeats) fire here, once per turn, even on turns with no
      // report.
      for (const auto& [button, trigger] : gesture_poll_deadlines(recognizer, now)) {
        fire_model_binding(runner, bindings, button, trigger);
      }
    } else {
      // While inactive every turn wipes partial gestures, so a press begun before a pause cannot
      // complete after it.
      reset_all_gesture_states(recognizer);
    }
  }
  // On every exit path the buttons still held are reported released (against an empty set only
  // releases come out), then the flag drops so the final re-sync may restart the consumer-mapping
  // worker.
  reset_all_gesture_states(recognizer);
  notify_button_edges(held_set_edges(held, {}));
  t1_key_state().q5_takeover_running.store(false);
  while (helper->status().running) clock.sleep_for(kQ5HelperStopPoll);
  (void)resync_model_key_mappings();
}

}  // namespace

winport::WinResult<model::Q5DeviceStatus> probe_q5_device(winport::World& w) {
  const std::string selector = winport::BluetoothLEDevice::get_device_selector_from_pairing_state(true);
  auto devices = winport::DeviceInformation::find_all(selector, w);
  if (!devices) return base::fail(std::move(devices).error());
  std::vector<std::string> ids;
  for (const auto& device : *devices) {
    auto name = device.name();
    if (!name) return base::fail(std::move(name).error());
    // Only devices named exactly kQ5DeviceName count; a failed name or id query fails the whole
    // probe instead of skipping that device.
    if (*name != kQ5DeviceName) continue;
    auto id = device.id();
    if (!id) return base::fail(std::move(id).error());
    ids.push_back(std::move(*id));
  }
  if (ids.empty()) return model::Q5DeviceStatus{.paired = false, .connected = false};
  // With two or more matches none is chosen: the probe fails rather than guessing.
  if (ids.size() > 1) return base::fail(winport::WinError{.hresult = winport::kEFail, .message = std::string(kSeveralQ5Text)});
  auto device = winport::BluetoothLEDevice::from_id(ids.front(), w);
  if (!device) return base::fail(std::move(device).error());
  // from_id can succeed without a device; that case is reported as element-not-found.
  if (!*device) return base::fail(winport::win_error(winport::kEElementNotFound, w.ui_language()));
  // The device is closed before its status result is checked, so it is closed on failure as well.
  auto status = (*device)->connection_status();
  (void)(*device)->close();
  if (!status) return base::fail(std::move(status).error());
  return model::Q5DeviceStatus{.paired = true, .connected = *status == winport::BluetoothConnectionStatus::connected};
}

void set_q5_helper_link(std::shared_ptr<Q5HelperLink> link) {
  Q5TakeoverState& s = q5_takeover_state();
  std::lock_guard lock(q5_state_creation_mutex());
  s.helper = link ? std::move(link) : std::make_shared<AbsentQ5Helper>();
}

model::KeyHelperStatus q5_keys_status() { return q5_helper()->status(); }

base::Expected<void, std::string> set_q5_mapping_enabled(const std::string& runtime_path,
                                                         const std::string& script_path,
                                                         std::function<bool()> presence) {
  if (q5_exiting()) return base::fail(std::string(kProgramExitingText));
  // Any earlier takeover is stopped first, even when this start is then refused for a missing Q5.
  stop_q5_mapping();
  // An empty presence function counts the same as a Q5 that is absent.
  if (!presence || !presence()) return base::fail(std::string(kConnectQ5AndEnableText));
  Q5TakeoverState& s = q5_takeover_state();
  std::lock_guard lock(s.m);
  T1KeyState& k = t1_key_state();
  // Raised before the re-sync, so resync_model_key_mappings stops the consumer-mapping worker and
  // leaves it stopped while the helper owns the keys.
  k.q5_takeover_running.store(true);
  // Until the loop owns the flag, an exception clears it too: left set, the model's own
  // key mapping would never come back.
  base::ScopeExit not_running([&k] { k.q5_takeover_running.store(false); });
  if (auto synced = resync_model_key_mappings(); !synced) {
    k.q5_takeover_running.store(false);
    return synced;
  }
  auto [tx, rx] = base::unbounded_channel<EngineMessage>(base::default_clock());
  std::shared_ptr<Q5HelperLink> helper = q5_helper();
  // A refused start is recorded in the helper's status, and the re-sync after lowering the flag
  // lets the worker come back.
  if (auto started = helper->start(runtime_path, script_path, std::move(tx), presence); !started) {
    helper->set_failed(started.error());
    k.q5_takeover_running.store(false);
    (void)resync_model_key_mappings();
    return started;
  }
  // Checked again after start returned: an exit begun meanwhile stops the helper just started.
  if (q5_exiting()) {
    helper->stop();
    k.q5_takeover_running.store(false);
    return base::fail(std::string(kProgramExitingText));
  }
  // The stop token is ignored; the loop ends when the helper's stop closes the reports channel
  // whose sender went to start.
  auto loop = base::spawn_stoppable(kQ5TakeoverThreadName, [rx = std::move(rx), presence = std::move(presence),
                                                            helper](base::StopToken) mutable {
    run_q5_takeover_loop(std::move(rx), std::move(presence), std::move(helper));
  });
  if (!loop) {
    helper->stop();
    k.q5_takeover_running.store(false);
    return base::fail(loop.error().message);
  }
  s.loop = std::move(*loop);  // a previous loop still running is left to end by itself
  not_running.release();      // the loop clears it as it ends
  return {};
}

// s.m is held across stop and join, so no start interleaves; the join has no time limit. The
// re-sync runs only after the lock is released.
void stop_q5_mapping() {
  Q5TakeoverState& s = q5_takeover_state();
  {
    std::lock_guard lock(s.m);
    q5_helper()->stop();
    (void)s.loop.stop_and_join_until(base::Clock::Instant::max(), base::default_clock());
    t1_key_state().q5_takeover_running.store(false);
  }
  (void)resync_model_key_mappings();
}

// In Q5 listener mode the worker is always stopped first and restarted only when bindings are
// enabled and no takeover runs. Example: listener mode, enabled bindings, takeover running gives a
// stopped worker and success. Outside listener mode nothing is touched.
base::Expected<void, std::string> resync_model_key_mappings() {
  const T1KeyState& k = t1_key_state();
  if (!k.q5_listener_mode.load()) return {};
  if (auto stopped = set_consumer_mapping_worker(false); !stopped) return base::fail(std::move(stopped).error());
  if (!snapshot_button_bindings().enabled) return {};
  if (k.q5_takeover_running.load()) return {};
  if (auto started = set_consumer_mapping_worker(true); !started) return base::fail(std::move(started).error());
  return {};
}

void fire_model_binding(const InputActionRunner& runner, const model::ButtonMappings& bindings, RemoteButton button,
                        model::ButtonTrigger trigger) {
  const model::ButtonAction action = resolve_gesture_action(bindings, button, trigger);
  ActionOutcome outcome;
  // A disabled action returns before logging; every other resolved action is run once and logged
  // with its outcome.
  if (std::holds_alternative<model::DisabledAction>(action)) return;
  if (const auto* s = std::get_if<model::ShortcutAction>(&action)) {
    outcome = runner.run_shortcut(s->chord);
  } else if (const auto* o = std::get_if<model::OpenAppAction>(&action)) {
    outcome = runner.run_open_app(o->target);
  } else if (const auto* sc = std::get_if<model::ScrollAction>(&action)) {
    outcome = runner.run_scroll(sc->direction, sc->steps);
  } else if (const auto* c = std::get_if<model::MouseClickAction>(&action)) {
    outcome = runner.run_mouse_click(c->kind);
  } else if (const auto* m = std::get_if<model::MouseMoveAction>(&action)) {
    outcome = runner.run_mouse_move(m->direction, m->distance);
  }
  link_log_line("q5_mapping button=" + std::string(model::debug_name(button)) +
                " trigger=" + std::string(model::debug_name(trigger)) + " result=" + (outcome ? "ok" : "failed"));
}

GestureRecognizer q5_gesture_recognizer(const model::ButtonMappings& bindings) {
  GestureRecognizer recognizer = make_gesture_recognizer(bindings);
  // Clearing both repeat fields turns auto-repeat off for a volume button; a button absent from
  // the recognizer is left alone.
  for (RemoteButton b : {RemoteButton::volume_up, RemoteButton::volume_down}) {
    if (auto it = recognizer.states.find(b); it != recognizer.states.end()) {
      it->second.repeat_interval.reset();
      it->second.repeat_deadline.reset();
    }
  }
  return recognizer;
}

InputActionRunner new_private_action_runner() {
  return make_input_action_runner(create_send_input_backend(),
                                  [](std::string target) -> ActionOutcome { return launch_open_app_action(target); });
}

// Example: old {A, B} and new {B, C} give [release A, press C]; equal sets give no edges.
ButtonEdges held_set_edges(const std::set<RemoteButton>& old_set, const std::set<RemoteButton>& new_set) {
  ButtonEdges edges;
  for (RemoteButton b : old_set) {
    if (!new_set.contains(b)) edges.push_back(ButtonEdge{.pressed = false, .button = b});
  }
  for (RemoteButton b : new_set) {
    if (!old_set.contains(b)) edges.push_back(ButtonEdge{.pressed = true, .button = b});
  }
  return edges;
}

void install_model_key_resync() { set_model_key_resync([] { return resync_model_key_mappings(); }); }

void reset_q5_mapping_for_tests() {
  stop_q5_mapping();
  set_q5_helper_link(nullptr);
}

}  // namespace quelto::windows
