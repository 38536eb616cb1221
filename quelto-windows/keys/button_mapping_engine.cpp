/*
 * Runs one remote's button-mapping thread and the handle that controls it. Input paths post
 * messages on one channel. The thread keeps a held set per source and turns changes in their union
 * into press and release edges, so a button held on two paths goes down and up only once. Each
 * batch of edges is logged, counted, published to the edge sinks, offered to a pending alarm
 * confirmation, and fed to the gesture recogniser, whose triggers fire through FiringContext. The
 * handle starts and stops the thread, and swaps mappings in directly or as a scene request
 * answered on a reply channel.
 */
#include "quelto-windows/keys/button_mapping_engine.h"

#include <array>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_sink.h"
#include "base/thread.h"
#include "quelto-windows/input/lock_open_with_guard.h"
#include "quelto-windows/keys/button_bindings.h"
#include "quelto-windows/keys/button_gestures.h"
#include "quelto-windows/keys/engine_shared.h"
#include "quelto-windows/keys/gate_edge_sink.h"
#include "quelto-windows/keys/remote_hid.h"
#include "base/saturating.h"

namespace quelto::windows {

using model::ButtonEvent;
using model::RemoteButton;

namespace {

// A packet with either key-up message releases its button; every other message of a mapped key
// counts as a press.
constexpr std::uint32_t kWmKeyUp = 0x0101;
constexpr std::uint32_t kWmSysKeyUp = 0x0105;
// One bit per button code, e.g. with 12 buttons the mask is 0xFFF; bits above it are dropped from
// a source's set.
constexpr std::uint32_t kAllButtons = (std::uint32_t{1} << model::kRemoteButtonCount) - 1;

// Scans codes upward, so the buttons come out in ascending code order; change_source relies on
// this for its edge order.
std::vector<RemoteButton> buttons_of(std::uint32_t set) {
  std::vector<RemoteButton> out;
  for (std::size_t code = 0; code < model::kRemoteButtonCount; ++code) {
    if (set & (std::uint32_t{1} << code)) out.push_back(static_cast<RemoteButton>(code));
  }
  return out;
}

// The thread's side of an engine.
class EngineLoop {
 public:
  EngineLoop(std::shared_ptr<MappingEngine::Shared> shared, base::Receiver<EngineMessage> rx)
      : shared_(std::move(shared)), rx_(std::move(rx)), launcher_(shared_) {}

  // The recogniser is built before the first message. While a gesture has a deadline, the wait
  // ends at it, and the timeout runs poll(). Any other receive error means every sender is gone.
  // Both that and Shutdown end the loop, and then the launcher is stopped.
  void run() {
    build_gesture_recognizer(recognizer_, shared_->read_mappings());
    for (;;) {
      const auto deadline = next_gesture_deadline(recognizer_);
      auto received = deadline ? rx_.recv_until(*deadline) : rx_.recv();
      if (!received) {
        if (received.error() != base::RecvError::timeout) break;  // every sender gone
        poll();
        continue;
      }
      if (std::holds_alternative<Shutdown>(*received)) break;
      handle(std::move(*received));
    }
    launcher_.stop();
  }

 private:
  // Each path keeps its own set in held_, so one path's release cannot release a button that
  // another path still holds.
  enum Source : std::size_t { keyboard, hid, enhanced, g10, source_count };

  std::uint32_t held() const { return held_[keyboard] | held_[hid] | held_[enhanced] | held_[g10]; }

  // Replaces one source's set; the edges of the union's change: releases, then presses,
  // each in button order.
  std::vector<ButtonEvent> change_source(Source source, std::uint32_t now_held) {
    const std::uint32_t before = held();
    held_[source] = now_held & kAllButtons;
    const std::uint32_t after = held();
    std::vector<ButtonEvent> edges;
    for (RemoteButton b : buttons_of(before & ~after)) edges.push_back(ButtonEvent{.button = b, .is_pressed = false});
    for (RemoteButton b : buttons_of(after & ~before)) edges.push_back(ButtonEvent{.button = b, .is_pressed = true});
    return edges;
  }

  static std::uint32_t presses_of(const std::vector<ButtonEvent>& edges) {
    std::uint32_t set = 0;
    for (const ButtonEvent& e : edges) {
      if (e.is_pressed) set |= button_bit(e.button);
    }
    return set;
  }

  // The context refers to native_passed_ and launcher_ by reference, so a firing can change the
  // thread's native-passed set.
  FiringContext firing() { return FiringContext{.shared = *shared_, .native_passed = native_passed_, .launcher = launcher_}; }

  // Fires every trigger whose deadline has passed by now. A terminal firing resets everything, so
  // the triggers after it are not fired.
  void poll() {
    FiringContext ctx = firing();
    for (const auto& [button, trigger] : gesture_poll_deadlines(recognizer_, shared_->clock.now())) {
      if (fire_button_gesture(ctx, button, trigger)) {
        terminal_reset();
        return;  // the rest of the poll is dropped
      }
    }
  }

  void handle(EngineMessage message) {
    std::visit([this](auto& m) { on(m); }, message);
  }

  // A key the tables don't map is ignored. A repeated down of a held key leaves the set unchanged
  // and yields no edge. Presses that arrive this way are marked native-passed.
  void on(RawKeyboardPacket& m) {
    const auto& for_key = shared_->options.keys.for_key;
    const auto button = for_key ? for_key(m.make_code, m.virtual_key) : std::nullopt;
    if (!button) return;
    const bool up = m.message == kWmKeyUp || m.message == kWmSysKeyUp;
    const std::uint32_t set = up ? held_[keyboard] & ~button_bit(*button) : held_[keyboard] | button_bit(*button);
    auto edges = change_source(keyboard, set);
    native_passed_ |= presses_of(edges);
    handle_button_edge(edges);
  }

  // Each report is a full snapshot: the set is rebuilt from scratch, unmapped usages are skipped,
  // and an empty report releases everything HID held.
  void on(HidUsageReport& m) {
    const auto& for_usage = shared_->options.keys.for_hid_usage;
    std::uint32_t set = 0;
    for (std::uint16_t usage : m.usages) {
      if (auto b = for_usage ? for_usage(usage) : std::nullopt) set |= button_bit(*b);
    }
    handle_button_edge(change_source(hid, set));
  }

  void on(EnhancedKeysReport& m) {
    std::uint32_t set = 0;
    for (std::uint16_t code : m.codes) {
      if (auto b = remote_button_for_helper_code(code)) set |= button_bit(*b);
    }
    handle_button_edge(change_source(enhanced, set));
  }

  // Only these three buttons lose their gesture state and native-passed bit, and that happens
  // before the enhanced set's releases are handled.
  void on(EnhancedKeysIdle&) {
    for (RemoteButton b : {RemoteButton::back, RemoteButton::volume_up, RemoteButton::volume_down}) {
      clear_gesture_state(recognizer_, b);
      native_passed_ &= ~button_bit(b);
    }
    handle_button_edge(change_source(enhanced, 0));
  }

  // Unlike keyboard presses, presses from G10 reports clear their native-passed bits.
  void on(G10Report& m) {
    std::uint32_t set = 0;
    for (RemoteButton b : m.buttons) set |= button_bit(b);
    auto edges = change_source(g10, set);
    native_passed_ &= ~presses_of(edges);
    handle_button_edge(edges);
  }

  // The alarm press, every gesture state and every native-passed bit are reset before the G10
  // releases are handled.
  void on(G10Idle&) {
    reset_alarm_press(shared_->alarm);
    auto edges = change_source(g10, 0);
    reset_all_gesture_states(recognizer_);
    native_passed_ = 0;
    handle_button_edge(edges);
  }

  // Gate edges share the keyboard source with raw packets, so the same key seen on both paths
  // makes a single edge. A press clears the button's native-passed bit.
  void on(GateEdge& m) {
    const std::uint32_t bit = button_bit(m.button);
    auto edges = change_source(keyboard, m.is_pressed ? held_[keyboard] | bit : held_[keyboard] & ~bit);
    if (m.is_pressed) native_passed_ &= ~bit;
    handle_button_edge(edges);
  }

  void on(RawListenerEnded&) { full_reset("listener_stopped"); }
  void on(HidInterfaceRemoved&) { full_reset("device_removed"); }

  // The rebuild drops all gesture progress and native-passed bits; the log counts the recogniser's
  // button states.
  void on(Reconfigure&) {
    const model::ButtonMappings m = shared_->read_mappings();
    build_gesture_recognizer(recognizer_, m);
    native_passed_ = 0;
    shared_->log("map_reconfig enabled=" + std::string(base::bool_text(m.enabled)) +
                 " buttons_configured=" + std::to_string(recognizer_.states.size()));
  }

  // Order matters. The claim is settled first, then the engine refuses while any button is held or
  // a gesture waits on a deadline. Then the commit step runs, and only on success are the
  // recogniser, the gate config and the stored mappings replaced. A refusal leaves the old
  // mappings in force.
  void on(ApplyScene& m) {
    // A requester that stopped waiting has been told the engine gave no answer: its
    // request must change nothing.
    if (m.claim && !m.claim->take()) return;
    // The send result is ignored because the requester may already have given up.
    auto reply = [&m](std::optional<std::string> answer) { (void)m.reply.send(std::move(answer)); };
    if (held() != 0 || next_gesture_deadline(recognizer_)) {
      reply(std::string(kGestureBusyText));
      return;
    }
    if (m.commit) {
      if (auto refused = m.commit()) {
        reply(std::move(refused));
        return;
      }
    }
    build_gesture_recognizer(recognizer_, m.mappings);
    native_passed_ = 0;
    if (shared_->xiaomi()) shared_->publish_gate_config(m.mappings);
    {
      // After the swap, the old set sits in m and is freed with the message, outside the lock.
      std::unique_lock lock(shared_->mappings_m);
      std::swap(shared_->mappings, m.mappings);
    }
    reply(std::nullopt);
  }

  void on(Shutdown&) {}

  // Resets the alarm press and the gestures before the synthetic releases run through
  // handle_button_edge, so those releases start no gesture.
  void full_reset(const char* source) {
    reset_alarm_press(shared_->alarm);
    shared_->log(std::string("map_reset source=") + source);
    reset_all_gesture_states(recognizer_);
    auto releases = release_all_sources();
    native_passed_ = 0;
    handle_button_edge(releases);
  }

  // Clears every source at once and returns one release per button that was held in the union, in
  // code order.
  std::vector<ButtonEvent> release_all_sources() {
    const std::uint32_t before = held();
    held_ = {};
    std::vector<ButtonEvent> edges;
    for (RemoteButton b : buttons_of(before)) edges.push_back(ButtonEvent{.button = b, .is_pressed = false});
    return edges;
  }

  // Records the edges and delivers them to the edge sinks.
  void publish_edges(const std::vector<ButtonEvent>& edges) {
    // Computed from held(), which already holds the post-edge sets, so active_buttons shows the
    // state after this batch. Callers never pass an empty batch, so edges.back() below always has
    // an element.
    const std::vector<RemoteButton> active = buttons_of(held());
    if (shared_->options.edge_status) {
      shared_->options.edge_status->update([&](model::RawInputStatus& st) {
        st.semantic_edge_count = base::saturating_add(st.semantic_edge_count, edges.size());
        st.active_buttons = active;
        st.last_button = edges.back().button;
        st.last_is_pressed = edges.back().is_pressed;
      });
    }
    std::shared_lock lock(shared_->edge_sinks_m);
    // Sink by sink, each sink gets the whole batch in order. This runs on the engine thread under
    // the shared lock.
    for (const auto& sink : shared_->edge_sinks) {
      for (const ButtonEvent& e : edges) sink(e);
    }
  }

  // Logs the batch, adds its presses to the voice usage counter, and publishes it before any
  // gesture work. Then each edge goes either to the alarm confirmation or to the recogniser.
  void handle_button_edge(const std::vector<ButtonEvent>& edges) {
    if (edges.empty()) return;
    const auto now = shared_->clock.now();
    std::string detail;
    std::uint64_t presses = 0;
    for (const ButtonEvent& e : edges) {
      if (!detail.empty()) detail += ",";
      detail += std::string(model::debug_name(e.button)) + "=" + base::bool_text(e.is_pressed);
      if (e.is_pressed) ++presses;
    }
    shared_->log("map_edges count=" + std::to_string(edges.size()) + " detail=" + detail +
                 " gate(sw=" + std::to_string(shared_->gate.swallowed_edges.load()) +
                 " lk=" + std::to_string(shared_->gate.leaked_downs.load()) + ")");
    if (shared_->options.voice_usage) shared_->options.voice_usage->add_button_presses(presses);
    publish_edges(edges);

    FiringContext ctx = firing();
    for (const ButtonEvent& e : edges) {
      const std::uint32_t bit = button_bit(e.button);
      const bool native = (native_passed_ & bit) != 0;
      // Read again for each edge, so an earlier edge's firing that changes the mappings or gate is
      // seen by the next one.
      const bool gate_ok = shared_->mappings_enabled() && shared_->gate.gate_active.load();
      // An edge the alarm confirmation consumes clears the button's gesture state and
      // native-passed bit and fires nothing.
      if (consume_alarm_press(shared_->alarm, e.button, e.is_pressed, gate_ok, now)) {
        clear_gesture_state(recognizer_, e.button);
        native_passed_ &= ~bit;
        shared_->log("alarm_confirmation source=remote consumed=true down=" + std::string(base::bool_text(e.is_pressed)) +
                     " native_passed=" + base::bool_text(native));
        continue;
      }
      std::vector<model::ButtonTrigger> triggers;
      if (!e.is_pressed) {
        triggers = gesture_button_up(recognizer_, e.button, now);
      } else {
        // A Tv press goes to the tv_pressed option when one is set, and otherwise sets the lock
        // guard's flag.
        if (e.button == RemoteButton::tv) {
          if (shared_->options.tv_pressed) {
            shared_->options.tv_pressed();
          } else {
            set_tv_pressed_since_lock();
          }
        }
        auto it = recognizer_.states.find(e.button);
        if (it != recognizer_.states.end() && it->second.single_on_release) {
          shared_->log("map_terminal_wait button=" + std::string(model::debug_name(e.button)) +
                       " action=lock_workstation phase=armed release_required=true");
        }
        triggers = gesture_button_down(recognizer_, e.button, now);
      }
      for (model::ButtonTrigger t : triggers) {
        // After a terminal firing the remaining edges of this batch are neither recognised nor
        // fired.
        if (fire_button_gesture(ctx, e.button, t)) {
          terminal_reset();
          return;  // the rest of the batch is dropped
        }
      }
    }
  }

  // Unlike full_reset, the releases are only published to the sinks. They are not logged as edges
  // or fed to the recogniser, and the alarm press is left as it is.
  void terminal_reset() {
    reset_all_gesture_states(recognizer_);
    auto releases = release_all_sources();
    native_passed_ = 0;
    shared_->log("map_reset source=terminal_action reason=lock_workstation synthetic_releases=" +
                 std::to_string(releases.size()));
    if (!releases.empty()) publish_edges(releases);
  }

  std::shared_ptr<MappingEngine::Shared> shared_;
  base::Receiver<EngineMessage> rx_;
  EngineLauncher launcher_;
  GestureRecognizer recognizer_;
  std::array<std::uint32_t, source_count> held_{};
  // One bit per button code. handle_button_edge reads it for the alarm log, and FiringContext
  // passes it to each firing.
  std::uint32_t native_passed_ = 0;
};

}  // namespace

// --- Shared ---

MappingEngine::Shared::Shared(MappingEngineOptions o)
    : options(std::move(o)),
      clock(options.clock ? *options.clock : base::default_clock()),
      gate(options.gate ? *options.gate : key_gate_state()),
      alarm(options.alarm ? *options.alarm : alarm_confirmation_cache()) {
  // After this, edge_status is never null, so edge counts are recorded even when the caller passed
  // no cell.
  if (!options.edge_status) options.edge_status = std::make_shared<RawInputStatusCell>();
}

void MappingEngine::Shared::log(std::string line) const { base::log_to(options.log, std::move(line)); }

void MappingEngine::Shared::publish_gate_config(const model::ButtonMappings& m) const {
  const std::uint64_t mask = bound_buttons_mask(m);
  gate.mapping_enabled.store(m.enabled);
  gate.bound_mask.store(mask);
  gate.home_tv_mask.store(home_tv_mask_of(mask));
}

// --- Handle ---

std::shared_ptr<MappingEngine> start_button_mapping_engine(MappingEngineOptions options) {
  auto shared = std::make_shared<MappingEngine::Shared>(std::move(options));
  // The channel uses the engine clock, which is also the clock recv_until's gesture deadlines are
  // measured on.
  auto [tx, rx] = base::unbounded_channel<EngineMessage>(shared->clock);
  // Only a Xiaomi engine asked to do so installs the gate's sink. Codes at or beyond the button
  // count are dropped before any cast.
  if (shared->xiaomi() && shared->options.install_gate_edge_sink) {
    // Set once per process: a later engine's callback is dropped.
    (void)install_gate_edge_sink([post = tx](bool is_pressed, std::uint8_t code) {
      if (code >= model::kRemoteButtonCount) return;
      EngineSender sender = post;
      (void)sender.send(GateEdge{.button = static_cast<RemoteButton>(code), .is_pressed = is_pressed});
    });
  }
  const std::string name(shared->xiaomi() ? kXiaomiEngineThreadName : kG10EngineThreadName);
  auto spawned = base::spawn_named(name, [shared, rx = std::move(rx)]() mutable {
    EngineLoop loop(shared, std::move(rx));
    loop.run();
  });
  // The thread and the sender are stored only when the spawn worked.
  if (spawned) {
    shared->thread = std::move(*spawned);
    shared->sender = std::move(tx);
  }
  // Without a thread the receiver is gone with the lambda, and the handle has no sender.
  return std::make_shared<MappingEngine>(std::move(shared));
}

MappingEngine::MappingEngine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

MappingEngine::~MappingEngine() { stop(); }

EngineSender MappingEngine::sender() const {
  std::lock_guard lock(shared_->sender_m);
  return shared_->sender;
}

bool MappingEngine::has_thread() const {
  std::lock_guard lock(shared_->thread_m);
  return shared_->thread.has_value();
}

// The sender is taken out under its lock, so requests made after this find none. The join happens
// outside every lock. A second stop finds no sender and no thread to join.
void MappingEngine::stop() {
  EngineSender sender;
  {
    std::lock_guard lock(shared_->sender_m);
    sender = std::move(shared_->sender);
    shared_->sender = {};
  }
  (void)sender.send(Shutdown{});
  std::optional<base::JoinHandle> thread;
  {
    std::lock_guard lock(shared_->thread_m);
    thread = std::move(shared_->thread);
    shared_->thread.reset();
  }
  if (thread) thread->join();
}

// The gate config is written before the swap. Reconfigure then makes the thread rebuild from the
// stored set. When the engine has stopped, that send fails, but the set is still stored.
void MappingEngine::install_mappings(model::ButtonMappings mappings) {
  if (shared_->xiaomi()) shared_->publish_gate_config(mappings);
  {
    std::unique_lock lock(shared_->mappings_m);
    std::swap(shared_->mappings, mappings);
  }
  // The old set (now in `mappings`) is freed outside the lock.
  (void)sender().send(Reconfigure{});
}

model::ButtonMappings MappingEngine::mappings() const { return shared_->read_mappings(); }

// Sends the request with a fresh claim and waits up to the time limit. On a timeout the requester
// tries to abandon the claim, and it waits once more only when the engine has already taken it.
// Any reply error gives the no-answer text; a refusal text passes through unchanged.
base::Expected<void, std::string> MappingEngine::request_scene(model::ButtonMappings mappings, SceneCommit commit) {
  auto [reply_tx, reply_rx] = base::unbounded_channel<std::optional<std::string>>(shared_->clock);
  auto claim = std::make_shared<SceneRequestClaim>();
  const bool sent = sender().send(ApplyScene{
      .reply = std::move(reply_tx), .mappings = std::move(mappings), .commit = std::move(commit), .claim = claim});
  if (!sent) return base::fail(std::string(kEngineStoppedText));
  auto answer = reply_rx.recv_for(shared_->options.request_time_limit);
  if (!answer && answer.error() == base::RecvError::timeout && !claim->abandon()) {
    // The engine took the request just now: it is switching, and its answer follows, unless
    // its commit step is stuck. That gets the same time again, then the requester (who may
    // hold a lock others wait for) is told there was no answer; the engine, once free,
    // still commits and installs both or neither.
    answer = reply_rx.recv_for(shared_->options.request_time_limit);
  }
  if (!answer) return base::fail(std::string(kEngineNoAnswerText));
  if (*answer) return base::fail(std::move(**answer));
  return {};
}

// The engine fields are copied under status_m, while the gate values are separate atomic loads, so
// the two parts may come from slightly different moments.
model::KeyGateStatus MappingEngine::status() const {
  model::KeyGateStatus out;
  {
    std::lock_guard lock(shared_->status_m);
    out.fired_gestures = shared_->status.fired_gestures;
    out.last_fired = shared_->status.last_fired;
    out.last_error = shared_->status.last_error;
    out.enabled = shared_->mappings_enabled();
  }
  out.gate_active = shared_->gate.gate_active.load();
  out.listener_active = shared_->gate.listener_active.load();
  out.swallowed_edges = shared_->gate.swallowed_edges.load();
  out.leaked_downs = shared_->gate.leaked_downs.load();
  return out;
}

EngineStatus MappingEngine::engine_status() const {
  std::lock_guard lock(shared_->status_m);
  return shared_->status;
}

// Sinks are appended under the unique lock and are called later on the engine thread, in the order
// they were added.
void MappingEngine::add_edge_sink(std::function<void(const model::ButtonEvent&)> sink) {
  std::unique_lock lock(shared_->edge_sinks_m);
  shared_->edge_sinks.push_back(std::move(sink));
}

void MappingEngine::add_gesture_sink(std::function<void(const model::FiredGesture&)> sink) {
  std::unique_lock lock(shared_->gesture_sinks_m);
  shared_->gesture_sinks.push_back(std::move(sink));
}

}  // namespace quelto::windows
