/*
 * Runs one worker thread that turns the remote's consumer keys into actions, in T1 or in Q5 mode.
 * On every consumer key event the key gate's hook calls t1_consumer_key_filter. On a press the
 * filter waits briefly for a stamp matching the event's time, which attributes the press to the
 * remote. It swallows attributed presses and their releases, and passes the events to the worker
 * as 32-bit messages: the virtual key in the low 16 bits, plus a flag. In T1 mode the worker
 * injects a key's default chord when it is released. In Q5 mode it feeds presses and releases into
 * a gesture recognizer and fires the user's bindings. Each start and stop increments a generation
 * counter, so decisions and workers from an earlier generation stop acting; the worker slot's
 * mutex serialises enabling and disabling.
 */
#include "quelto-windows/keys/t1_consumer_mapping.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/channel.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/thread.h"
#include "quelto-windows/ble/remote_voice_flags.h"
#include "quelto-windows/keys/button_bindings.h"
#include "quelto-windows/keys/button_gestures.h"
#include "quelto-windows/keys/q5_mapping.h"
#include "quelto-windows/keys/remote_hid.h"
#include "quelto-windows/keys/t1_input.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/voice_key_state.h"

namespace quelto::windows {

using model::RemoteButton;

namespace {

// The receive timeout per turn, so gesture deadlines are polled roughly every 10 ms even when no
// key arrives.
constexpr auto kQ5ConsumerTurn = std::chrono::milliseconds(10);

struct ConsumerWorkerSlot {
  std::mutex m;
  std::optional<base::JoinHandle> thread;
};

ConsumerWorkerSlot& consumer_worker_slot() {
  // Held in a leaked static, like the other slots here, so hooks still running at exit never reach
  // a destroyed object.
  static ConsumerWorkerSlot* const slot = new ConsumerWorkerSlot;
  return *slot;
}

struct ConsumerSenderSlot {
  // Hook threads copy the sender under a shared lock; starting and stopping the worker replace it
  // under an exclusive lock.
  std::shared_mutex m;
  std::optional<base::Sender<std::uint32_t>> sender;
};

ConsumerSenderSlot& consumer_sender_slot() {
  static ConsumerSenderSlot* const slot = new ConsumerSenderSlot;
  return *slot;
}

struct RunnerFactorySlot {
  std::mutex m;
  ConsumerRunnerFactory factory;
};

RunnerFactorySlot& runner_factory_slot() {
  static RunnerFactorySlot* const slot = new RunnerFactorySlot;
  return *slot;
}

// Null means the default clock. It is read at each start, so setting it only affects the next
// worker.
std::atomic<base::Clock*> g_worker_clock{nullptr};

base::Clock& worker_clock() {
  base::Clock* clock = g_worker_clock.load();
  return clock != nullptr ? *clock : base::default_clock();
}

// The installed factory's runner, else a private runner.
InputActionRunner make_consumer_runner() {
  // The factory is copied under the lock and called after the lock is released, so a factory that
  // calls set_consumer_runner_factory cannot deadlock on this non-recursive mutex.
  ConsumerRunnerFactory factory;
  {
    std::lock_guard lock(runner_factory_slot().m);
    factory = runner_factory_slot().factory;
  }
  if (factory) return factory();
  return new_private_action_runner();
}

bool any_t1_voice_active() {
  const RemoteVoiceFlags& f = remote_voice_flags();
  return f.t1_remote.load() || f.t1q5_voice_active.load();
}

std::string vk_hex4(std::uint32_t vk) { return base::format_hex(vk & 0xFFFFu, 4); }

std::string_view consumer_model_word() { return t1_key_state().q5_listener_mode.load() ? "q5" : "t1"; }

void consumer_log_and_print(const std::string& line) {
  link_log_line(line);
  print_stdout_line(line);
}

// A worker keeps the generation it started with; any later start or stop increments the counter
// and makes that worker stale.
bool consumer_generation_current(std::uint64_t generation) {
  return t1_key_state().consumer_mapping_generation.load() == generation;
}

std::optional<RemoteButton> q5_consumer_button(std::uint16_t vk) {
  switch (vk) {
    case kVkBrowserBack: return RemoteButton::back;
    case kVkBrowserHome: return RemoteButton::home;
    case kVkVolumeMute: return RemoteButton::volume_mute;
    case kVkVolumeDown: return RemoteButton::volume_down;
    case kVkVolumeUp: return RemoteButton::volume_up;
    default: return std::nullopt;
  }
}

// Handles three kinds of message. A not-attributed press is only logged. An attributed press is
// ignored, because the filter sends those only in Q5 mode. A plain virtual key, which is the
// release of a swallowed press, injects the chord. Stale messages are dropped, but the loop ends
// only when its receive yields nothing.
void run_t1_replacement_loop(base::Receiver<std::uint32_t>& rx, std::uint64_t generation) {
  const InputActionRunner runner = make_consumer_runner();
  T1KeyState& k = t1_key_state();
  for (;;) {
    auto got = rx.recv();
    if (!got) return;
    const std::uint32_t message = *got;
    const std::uint16_t vk = static_cast<std::uint16_t>(message & 0xFFFFu);
    if ((message & kConsumerPressNotAttributed) != 0) {
      consumer_log_and_print("t1_mapping_test vk=" + vk_hex4(vk) + " attributed=false replacement_skipped=true");
      continue;
    }
    if ((message & kConsumerPressAttributed) != 0) continue;
    if (!consumer_generation_current(generation) || !k.listener_active.load() || any_t1_voice_active()) continue;
    const auto chord = t1_consumer_key_chord(vk);
    if (!chord) continue;
    const bool injected = static_cast<bool>(runner.run_shortcut(*chord));
    consumer_log_and_print("remote_consumer_mapping model=" + std::string(consumer_model_word()) + " vk=" + vk_hex4(vk) +
                  " native_suppressed=true injected_ok=" + base::bool_text(injected));
  }
}

void run_q5_consumer_gesture_loop(base::Receiver<std::uint32_t>& rx, std::uint64_t generation, base::Clock& clock) {
  // The bindings are snapshotted once per worker and cut down to the five Q5 consumer buttons, so
  // binding changes made while the worker runs are not seen.
  model::ButtonMappings bindings = snapshot_button_bindings();
  std::erase_if(bindings.actions, [](const auto& entry) {
    return entry.first != RemoteButton::back && entry.first != RemoteButton::home &&
           entry.first != RemoteButton::volume_mute && entry.first != RemoteButton::volume_up &&
           entry.first != RemoteButton::volume_down;
  });
  GestureRecognizer recognizer = q5_gesture_recognizer(bindings);
  const InputActionRunner runner = make_consumer_runner();
  T1KeyState& k = t1_key_state();
  RemoteVoiceFlags& voice = remote_voice_flags();
  // A change in this counter since the last turn means voice was switched on or off at some point,
  // even if it is now back to its old value.
  std::uint64_t voice_changes = voice.t1q5_voice_active_changes.load();
  auto may_fire = [&] {
    return consumer_generation_current(generation) && k.listener_active.load() && key_gate_state().gate_active.load() &&
           !voice.t1q5_voice_active.load();
  };
  auto fire = [&](RemoteButton button, model::ButtonTrigger trigger) {
    if (may_fire()) fire_model_binding(runner, bindings, button, trigger);
  };
  for (;;) {
    auto got = rx.recv_for(kQ5ConsumerTurn);
    // A timeout is not an error here: an empty receive falls through so deadlines still get
    // polled.
    if (!got && got.error() == base::RecvError::disconnected) return;
    // Unlike the T1 loop, this loop ends on its own once its generation is stale, the listener is
    // inactive or the gate is closed.
    if (!consumer_generation_current(generation) || !k.listener_active.load() || !key_gate_state().gate_active.load()) return;
    if (const std::uint64_t now_changes = voice.t1q5_voice_active_changes.load(); now_changes != voice_changes) {
      voice_changes = now_changes;
      reset_all_gesture_states(recognizer);
      // Queued messages are drained after a voice toggle so that presses made around the voice
      // session cannot complete a gesture afterwards.
      while (rx.try_recv()) {
      }
      continue;
    }
    if (voice.t1q5_voice_active.load()) {
      reset_all_gesture_states(recognizer);
      continue;
    }
    const auto now = clock.now();
    if (got) {
      const std::uint32_t message = *got;
      if ((message & kConsumerPressNotAttributed) != 0) {
        link_log_line("q5_mapping attributed=false action=skipped");
        continue;
      }
      if (auto button = q5_consumer_button(static_cast<std::uint16_t>(message & 0xFFFFu))) {
        // An attributed flag marks a press; a plain virtual key is the release the filter sends
        // when it swallows a key's release.
        const auto triggers = (message & kConsumerPressAttributed) != 0
                                  ? gesture_button_down(recognizer, *button, now)
                                  : gesture_button_up(recognizer, *button, now);
        for (model::ButtonTrigger trigger : triggers) fire(*button, trigger);
      }
    }
    // Fires the triggers whose time has come without any new event arriving.
    for (const auto& [button, trigger] : gesture_poll_deadlines(recognizer, now)) fire(button, trigger);
  }
}

void run_consumer_mapping_worker(base::Receiver<std::uint32_t> rx, std::uint64_t generation, base::Clock& clock) {
  // The mode is read once, so switching modes takes effect only when the worker is restarted.
  if (t1_key_state().q5_listener_mode.load()) {
    run_q5_consumer_gesture_loop(rx, generation, clock);
  } else {
    run_t1_replacement_loop(rx, generation);
  }
}

base::Expected<base::JoinHandle, std::string> start_consumer_mapping_worker() {
  T1KeyState& k = t1_key_state();
  // The post-increment value matches the counter: if the counter is 4, fetch_add returns 4,
  // generation becomes 5 and the counter now reads 5.
  const std::uint64_t generation = k.consumer_mapping_generation.fetch_add(1) + 1;
  base::Clock& clock = worker_clock();
  auto [tx, rx] = base::unbounded_channel<std::uint32_t>(clock);
  auto thread = base::spawn_named("t1-mapping-test", [rx = std::move(rx), generation, &clock]() mutable {
    run_consumer_mapping_worker(std::move(rx), generation, clock);
  });
  // If spawning fails, tx is dropped, the sender is never published and the active flag stays
  // false.
  if (!thread) return base::fail(thread.error().message);
  {
    std::unique_lock lock(consumer_sender_slot().m);
    consumer_sender_slot().sender = std::move(tx);
  }
  k.consumer_mapping_active.store(true);
  return std::move(*thread);
}

void stop_consumer_mapping_worker(base::JoinHandle& thread) {
  T1KeyState& k = t1_key_state();
  // The generation is incremented first so hooks and the worker see the old run as stale at once.
  // Resetting the sender before joining closes the channel on this side, which lets the T1 loop's
  // receive end.
  k.consumer_mapping_generation.fetch_add(1);
  k.consumer_mapping_active.store(false);
  {
    std::unique_lock lock(consumer_sender_slot().m);
    consumer_sender_slot().sender.reset();
  }
  thread.join();
}

// --- The key gate's decisions (per hook thread) ---

struct ConsumerDecision {
  bool swallowed = false;
  std::uint64_t generation = 0;
};

// One record per virtual key and hook thread: created at the press and consumed at the release, so
// no lock is needed.
thread_local std::map<std::uint16_t, ConsumerDecision> t_consumer_decisions;

bool decide_consumer_key(std::uint16_t vk, bool pressed, std::uint32_t time,
                         std::optional<base::Sender<std::uint32_t>>& sender, std::uint64_t generation) {
  T1KeyState& k = t1_key_state();
  RemoteVoiceFlags& voice = remote_voice_flags();
  auto& decisions = t_consumer_decisions;
  auto send = [&sender](std::uint32_t message) {
    if (sender) (void)sender->send(message);
  };
  if (pressed) {
    // A repeated press of a key that is already down reuses the first decision without waiting
    // again.
    if (auto it = decisions.find(vk); it != decisions.end()) return it->second.swallowed;
    if (!sender || any_t1_voice_active()) {
      decisions[vk] = ConsumerDecision{.swallowed = false, .generation = generation};
      return false;
    }
    base::Clock& clock = base::default_clock();
    const auto deadline = clock.now() + std::chrono::milliseconds(kT1AttributionWaitMs);
    // The +1 keeps an event time of 0 from matching the stamp value 0 that consuming a stamp
    // writes back. Example: time 1000 expects a stamp of 1001.
    const std::uint64_t stamp = static_cast<std::uint64_t>(time) + 1;
    bool attributed = false;
    // Polls every 1 ms until the stamp matches or the wait's deadline passes, and stops early if
    // the listener goes inactive.
    while (k.listener_active.load()) {
      std::uint64_t expected = stamp;
      // The compare-exchange consumes the stamp, so one stamp can attribute only one press.
      if (k.consumer_key_stamps[vk].compare_exchange_strong(expected, 0)) {
        attributed = true;
        break;
      }
      if (clock.now() >= deadline) break;
      clock.sleep_for(std::chrono::milliseconds(1));
    }
    decisions[vk] = ConsumerDecision{.swallowed = attributed, .generation = generation};
    if (!attributed) {
      // An unattributed press reaches the system and is logged by the worker.
      send(vk | kConsumerPressNotAttributed);
      return false;
    }
    if (k.q5_listener_mode.load()) send(vk | kConsumerPressAttributed);
    return true;
  }
  auto it = decisions.find(vk);
  // A release with no record, such as one whose press came before the worker started, passes
  // through.
  if (it == decisions.end()) return false;
  const ConsumerDecision decision = it->second;
  decisions.erase(it);
  // Releases of swallowed presses are swallowed too, even when nothing is sent, so the system
  // never sees an unmatched release.
  if (!decision.swallowed) return false;
  if (decision.generation == generation && k.listener_active.load() && !voice.t1q5_voice_active.load() && sender &&
      !voice.t1_remote.load()) {
    send(vk);
  }
  return true;
}

}  // namespace

void set_consumer_runner_factory(ConsumerRunnerFactory factory) {
  std::lock_guard lock(runner_factory_slot().m);
  runner_factory_slot().factory = std::move(factory);
}

void set_consumer_mapping_clock(base::Clock* clock) { g_worker_clock.store(clock); }

// Enabling requires an active listener and does nothing if a worker is already running. Each call
// logs and returns the current active state, including calls that change nothing.
base::Expected<bool, std::string> set_consumer_mapping_worker(bool enable) {
  ConsumerWorkerSlot& slot = consumer_worker_slot();
  std::lock_guard lock(slot.m);
  T1KeyState& k = t1_key_state();
  if (enable) {
    if (!k.listener_active.load()) return base::fail(std::string(kConnectT1FirstText));
    if (!slot.thread) {
      auto started = start_consumer_mapping_worker();
      if (!started) return base::fail(std::move(started).error());
      slot.thread = std::move(*started);
    }
  } else if (slot.thread) {
    base::JoinHandle thread = std::move(*slot.thread);
    slot.thread.reset();
    stop_consumer_mapping_worker(thread);
  }
  link_log_line("remote_consumer_mapping model=" + std::string(consumer_model_word()) +
                " enabled=" + base::bool_text(enable) + " persistent=false");
  return k.consumer_mapping_active.load();
}

base::Expected<bool, std::string> switch_t1_consumer_mapping(bool enable) {
  // Only enabling is refused in Q5 mode; disabling works in any mode.
  if (enable && t1_key_state().q5_listener_mode.load()) return base::fail(std::string(kQ5PanelText));
  return set_consumer_mapping_worker(enable);
}

bool t1_consumer_mapping_state() { return t1_key_state().consumer_mapping_active.load(); }

base::Expected<bool, std::string> switch_q5_consumer_mapping(bool enable) {
  T1KeyState& k = t1_key_state();
  if (enable && k.q5_takeover_running.load()) return base::fail(std::string(kQ5TakeoverRunningText));
  // Both enabling and disabling require Q5 mode; outside it, even disabling fails with the connect
  // text.
  if (k.q5_listener_mode.load()) return set_consumer_mapping_worker(enable);
  return base::fail(std::string(kConnectQ5FirstText));
}

bool q5_consumer_mapping_state() {
  const T1KeyState& k = t1_key_state();
  return k.q5_listener_mode.load() && k.consumer_mapping_active.load();
}

bool t1_consumer_key_filter(std::uint32_t virtual_key, bool pressed, std::uint32_t time) {
  // Keys that are out of range or have no chord return at once without creating a record, so their
  // releases also find none.
  if (virtual_key > 0xFF || !t1_consumer_key_chord(static_cast<std::uint16_t>(virtual_key))) return false;
  std::optional<base::Sender<std::uint32_t>> sender;
  {
    std::shared_lock lock(consumer_sender_slot().m);
    // The sender is copied so that the lock is not held during the attribution wait that may
    // follow.
    sender = consumer_sender_slot().sender;
  }
  const std::uint64_t generation = t1_key_state().consumer_mapping_generation.load();
  return decide_consumer_key(static_cast<std::uint16_t>(virtual_key), pressed, time, sender, generation);
}

void reset_consumer_mapping_for_tests() {
  (void)set_consumer_mapping_worker(false);
  // Clears only the calling thread's decisions; other hook threads keep theirs.
  t_consumer_decisions.clear();
  set_consumer_runner_factory({});
  set_consumer_mapping_clock(nullptr);
}

}  // namespace quelto::windows
