/*
 * Decides, inside a low-level keyboard hook on its own thread, which key events to swallow.
 * key_gate_decide gives the T1 filters the first look, lets injected events pass, runs shortcut
 * capture and then attributes presses of bound remote keys to the remote. For each (virtual key,
 * scan code) pair it remembers whether the press was swallowed, so the release follows the same
 * decision. Swallowed edges go to post_gate_edge and are counted in the shared KeyGateState, whose
 * flags are also set from other threads by set_shortcut_capture_active, start_key_gate and the
 * destructor. The gate acts only while gate_active, which the hook thread's running callback sets,
 * is true.
 */
#include "quelto-windows/keys/key_gate.h"

#include <atomic>
#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/clock.h"
#include "quelto-windows/keys/gate_edge_sink.h"
#include "quelto-windows/keys/keyboard_hook_thread.h"
#include "quelto-windows/keys/remote_hid.h"
#include "quelto-windows/keys/t1_consumer_mapping.h"
#include "quelto-windows/keys/t1_input.h"
#include "quelto-windows/link/thread_message_port.h"
#include "quelto-windows/link/voice_key_state.h"
#include "quelto-windows/link/write_once.h"
#include "winport/input.h"
#include "winport/messages.h"
#include "winport/raw_input.h"

namespace quelto::windows {

namespace {

using model::KeyCode;
using model::RemoteButton;

constexpr const char* kKeyGateThreadName = "quelto-key-gate";
constexpr std::uint32_t kVkApps = 0x5D;
constexpr std::uint32_t kVkSleep = 0x5F;
constexpr std::uint32_t kVkRemoteNoKey = 0xFF;

// Holds the capture sink once it is set; a second set is refused. capture_step calls the sink only
// when one is stored.
constinit WriteOnce<ShortcutCaptureSink> g_capture_sink;

// Per gate thread (only the hook runs there): keys pressed during capture, and whether the
// current press of each remote key was swallowed; both keyed by (virtual key, scan code).
thread_local std::unordered_set<std::uint32_t> t_capture_keys;
thread_local std::unordered_map<std::uint32_t, bool> t_edge_decisions;

// Packs the low 16 bits of each value into one key, so vk 0x26 with scan 0x48 gives 0x00260048.
std::uint32_t key_pair(std::uint32_t vk, std::uint32_t scan) { return ((vk & 0xFFFF) << 16) | (scan & 0xFFFF); }

enum class CaptureOutcome { go_on, swallow };

// Shortcut capture's step of the hook.
CaptureOutcome capture_step(const KeyGateEvent& e, bool pressed) {
  auto& g = key_gate_state();
  // The vk < 256 test keeps the index inside the 256-entry table that set_shortcut_capture_active
  // fills.
  if (e.vk < 256 && g.held_at_capture_start[e.vk].load()) {
    // Down when capture began: left to the remote attribution until released once.
    if (!pressed) g.held_at_capture_start[e.vk].store(false);
    return CaptureOutcome::go_on;
  }
  const bool capturing = g.capture_active.load();
  const std::uint32_t pair = key_pair(e.vk, e.scan);
  bool claimed = false;
  // A key is claimed only if it was pressed while capture was on. Its press inserts it, its
  // auto-repeats still find it after capture ends, and its release removes it, so a release whose
  // press came before capture is never claimed.
  if (!pressed) {
    claimed = t_capture_keys.erase(pair) != 0;
  } else if (capturing) {
    t_capture_keys.insert(pair);
    claimed = true;
  } else {
    claimed = t_capture_keys.contains(pair);  // auto-repeat of a key pressed during capture
  }
  if (!claimed) return CaptureOutcome::go_on;
  // The rest of a key pressed during capture, after capture ended: swallowed unreported.
  if (!capturing) return CaptureOutcome::swallow;
  if (const auto* sink = g_capture_sink.get()) {
    (*sink)(pressed, virtual_key_to_key_code(e.vk, e.scan, (e.flags & winport::kLlkhfExtended) != 0));
  }
  return CaptureOutcome::swallow;
}

// Whether a press of a bound remote key is the remote's.
bool decide_press(std::uint32_t vk, RemoteButton button) {
  auto& g = key_gate_state();
  const std::uint64_t bit = std::uint64_t{1} << static_cast<unsigned>(button);
  // These three virtual keys are always taken as the remote's without any stamp. Next, a bit in
  // home_tv_mask counts while xiaomi_linked is set, then an existing claim counts, and only after
  // those checks does the thread wait.
  if (vk == kVkApps || vk == kVkSleep || vk == kVkRemoteNoKey) return true;
  if ((g.home_tv_mask.load() & bit) != 0 && g.xiaomi_linked.load()) return true;
  if (remote_button_claimed(button, input_clock_ms())) return true;
  // The keyboard event came before the raw-input listener saw the remote's report: the
  // listener's stamp wakes the wait.
  return wait_for_remote_claim(button, input_clock_ms() + kKeyGateCorrelationWaitMs);
}

// The gate thread's hook and loop; `ready` is marked once the hook is in place and the loop
// is about to run.
KeyboardHookThreadSpec key_gate_thread_spec(std::shared_ptr<ThreadEnd> ready) {
  // Each hook call is turned into a KeyGateEvent and decided by key_gate_decide. The running
  // callback copies the loop's state into gate_active and, once the loop is running, releases
  // start_key_gate's wait.
  return KeyboardHookThreadSpec{
      .decide =
          [](const winport::KeyboardHookEvent& e) {
            return key_gate_decide(
                KeyGateEvent{.message = e.message, .vk = e.vk, .scan = e.scan, .flags = e.flags, .time = e.time});
          },
      .reinstall_ms = kKeyGateReinstallMs,
      .reinstall_message = 0,
      .id_reported = [] { (void)input_clock_ms(); },
      .running =
          [ready = std::move(ready)](bool running, OsThreadId) {
            key_gate_state().gate_active.store(running);
            if (running) ready->mark();
          },
  };
}

}  // namespace

bool set_shortcut_capture_sink(ShortcutCaptureSink sink) { return g_capture_sink.set(std::move(sink)); }

bool set_shortcut_capture_active(bool on) {
  auto& g = key_gate_state();
  if (!on) {
    g.capture_active.store(false);
    return true;
  }
  if (!g.gate_active.load()) return false;
  winport::World& w = message_loop_world();
  // The held-key snapshot is written before capture_active turns on, so the hook never sees
  // capture on without it. The 0x8000 bit of the async key state marks a key that is down.
  for (int vk = 0; vk < 256; ++vk) {
    g.held_at_capture_start[static_cast<std::size_t>(vk)].store((winport::get_async_key_state(vk, w) & 0x8000) != 0);
  }
  g.capture_active.store(true);
  return true;
}

base::Expected<void, std::string> begin_shortcut_capture() {
  if (!set_shortcut_capture_active(true)) return base::fail(std::string(kShortcutCaptureGateUnavailableText));
  return {};
}

std::optional<KeyCode> virtual_key_to_key_code(std::uint32_t vk, std::uint32_t scan, bool extended) {
  // The digit, letter and F1 to F12 ranges add an offset to the first KeyCode of each run, so vk
  // 0x43 gives KeyCode::a plus 2.
  if (vk >= 0x30 && vk <= 0x39) return static_cast<KeyCode>(static_cast<unsigned>(KeyCode::digit0) + (vk - 0x30));
  if (vk >= 0x41 && vk <= 0x5A) return static_cast<KeyCode>(static_cast<unsigned>(KeyCode::a) + (vk - 0x41));
  if (vk >= 0x70 && vk <= 0x7B) return static_cast<KeyCode>(static_cast<unsigned>(KeyCode::f1) + (vk - 0x70));
  switch (vk) {
    case 0x08: return KeyCode::backspace;
    case 0x09: return KeyCode::tab;
    case 0x0D: return KeyCode::enter;
    // Generic Shift gets its side from the scan code (0x36 is right); Control and Alt get theirs
    // from the extended flag.
    case 0x10: return scan == 0x36 ? KeyCode::right_shift : KeyCode::left_shift;
    case 0x11: return extended ? KeyCode::right_control : KeyCode::left_control;
    case 0x12: return extended ? KeyCode::right_alt : KeyCode::left_alt;
    case 0x1B: return KeyCode::escape;
    case 0x20: return KeyCode::space;
    case 0x21: return KeyCode::page_up;
    case 0x22: return KeyCode::page_down;
    case 0x23: return KeyCode::end;
    case 0x24: return KeyCode::home;
    case 0x25: return KeyCode::left;
    case 0x26: return KeyCode::up;
    case 0x27: return KeyCode::right;
    case 0x28: return KeyCode::down;
    case 0x2D: return KeyCode::insert;
    case 0x2E: return KeyCode::delete_;
    case 0x5B: return KeyCode::left_windows;
    case 0x5C: return KeyCode::right_windows;
    case 0x5D: return KeyCode::apps;
    case 0xA0: return KeyCode::left_shift;
    case 0xA1: return KeyCode::right_shift;
    case 0xA2: return KeyCode::left_control;
    case 0xA3: return KeyCode::right_control;
    case 0xA4: return KeyCode::left_alt;
    case 0xA5: return KeyCode::right_alt;
    case 0xAD: return KeyCode::volume_mute;
    case 0xAE: return KeyCode::volume_down;
    case 0xAF: return KeyCode::volume_up;
    case 0xB0: return KeyCode::media_next;
    case 0xB1: return KeyCode::media_prev;
    case 0xB3: return KeyCode::media_play_pause;
    default: return std::nullopt;
  }
}

bool key_gate_decide(const KeyGateEvent& e) {
  auto& g = key_gate_state();
  if (!g.gate_active.load() || !is_keyboard_key_message(e.message)) return false;
  const bool pressed = e.message == winport::kWmKeyDown || e.message == winport::kWmSysKeyDown;
  const bool injected = (e.flags & winport::kLlkhfInjected) != 0;
  // The T1 filters run before the injected check, so they also see injected events.
  if (t1_consumer_key_filter(e.vk, pressed, e.time)) return true;
  if (t1_search_key_filter(e.vk, pressed, injected, e.time)) return true;
  // The program's own SendInput output, and every other injected event, goes on untouched.
  if (injected) return false;
  // Capture runs before remote attribution, so while capture is on, keys from the remote are
  // captured rather than mapped.
  if (capture_step(e, pressed) == CaptureOutcome::swallow) return true;

  const auto button = remote_button_for_key(static_cast<std::uint16_t>(e.scan & 0xFFFF),
                                            static_cast<std::uint16_t>(e.vk));
  if (!button) return false;
  const std::uint64_t bit = std::uint64_t{1} << static_cast<unsigned>(*button);
  const std::uint64_t bound = g.bound_mask.load();
  // The gate acts only on keys of bound buttons while the gate, mapping and listener flags are all
  // on. Otherwise the event passes and no decision is recorded.
  if (!g.gate_active.load() || !g.mapping_enabled.load() || !g.listener_active.load() || bound == 0 ||
      (bound & bit) == 0) {
    return false;
  }
  const std::uint32_t pair = key_pair(e.vk, e.scan);
  if (!pressed) {
    bool swallowed = false;
    // A release is swallowed only if its press was. The entry is erased so that the next press
    // decides afresh.
    if (auto it = t_edge_decisions.find(pair); it != t_edge_decisions.end()) {
      swallowed = it->second;
      t_edge_decisions.erase(it);
    }
    if (!swallowed) return false;
    g.swallowed_edges.fetch_add(1);
    (void)post_gate_edge(false, *button);
    return true;
  }
  const bool swallow = decide_press(e.vk, *button);
  // A press that leaked keeps its release passing, whatever its auto-repeats were.
  auto [it, inserted] = t_edge_decisions.try_emplace(pair, swallow);
  if (!inserted && it->second) it->second = swallow;
  if (!swallow) {
    g.leaked_downs.fetch_add(1);
    return false;
  }
  g.swallowed_edges.fetch_add(1);
  // The claim lets later presses of this button within kRemoteClaimWindowMs pass the
  // remote_button_claimed check in decide_press.
  claim_remote_button(*button, kRemoteClaimWindowMs);
  (void)post_gate_edge(true, *button);
  return true;
}

KeyGateThread::KeyGateThread(base::StoppableThread thread, std::uint32_t thread_id)
    : thread_(std::move(thread)), thread_id_(thread_id) {}

KeyGateThread::~KeyGateThread() {
  auto& g = key_gate_state();
  // Both flags go off before the loop is stopped, so from here on key_gate_decide lets every event
  // through.
  g.capture_active.store(false);
  g.gate_active.store(false);
  (void)stop_message_loop(thread_, thread_id_);
}

std::shared_ptr<KeyGateThread> start_key_gate() {
  auto& g = key_gate_state();
  g.capture_active.store(false);
  g.mapping_enabled.store(false);
  g.xiaomi_linked.store(false);
  g.listener_active.store(false);
  g.bound_mask.store(0);
  g.home_tv_mask.store(0);
  clear_remote_edge_claims();

  winport::World* world = &message_loop_world();
  // Marked when the hook is in place, or when the thread ends without it.
  auto ready = std::make_shared<ThreadEnd>();
  HookThread started = start_hook_thread(kKeyGateThreadName, [world, ready](base::Sender<std::uint32_t> out) {
    run_keyboard_hook_thread(key_gate_thread_spec(ready), std::move(out), *world);
    // Marking after the loop returns also ends start_key_gate's wait when the hook was never
    // installed.
    ready->mark();
  });
  // A thread that did not start yields a gate with no thread and id 0.
  if (!started.thread.joinable()) return std::make_shared<KeyGateThread>(base::StoppableThread(), 0);
  auto gate = std::make_shared<KeyGateThread>(std::move(started.thread), started.thread_id);
  // Neither a slow hook nor a failed one is reported: the flag says which it was.
  auto& clock = base::default_clock();
  (void)ready->wait_until(clock.now() + std::chrono::milliseconds(kKeyGateStartWaitMs), clock);
  return gate;
}

void reset_key_gate_cells_for_tests() {
  // Only the calling thread's tables are cleared, since both are thread_local.
  g_capture_sink.reset();
  t_capture_keys.clear();
  t_edge_decisions.clear();
}

}  // namespace quelto::windows
