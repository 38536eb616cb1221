/*
 * Runs the remote's raw-input listener on its own thread and feeds what it reads to the rest of
 * the program. The thread sets up a hidden message window registered for consumer-control and
 * keyboard raw input. It accepts only devices that sit under the target BLE address, turns their
 * reports into button press and release edges for the button listeners, and asks for a voice
 * toggle when the search usage is pressed. It also stamps the search and consumer keys with
 * message time plus one, so the key gate's filters on other threads can match the virtual key
 * Windows derives from the same report. A start waits for the thread's ready message, and a stop
 * posts a close to the window through the shared control.
 */
#include "quelto-windows/keys/t1_input.h"

#include <map>
#include <span>
#include <utility>

#include "base/channel.h"
#include "base/log.h"
#include "quelto-windows/ble/remote_voice_flags.h"
#include "quelto-windows/keys/button_bindings.h"
#include "quelto-windows/keys/q5_mapping.h"
#include "quelto-windows/keys/raw_packet_bytes.h"
#include "quelto-windows/keys/raw_input_windows.h"
#include "quelto-windows/keys/t1_consumer_mapping.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/platform/windows_errors.h"
#include "winport/messages.h"
#include "winport/raw_input.h"

namespace quelto::windows {

using model::RemoteButton;

namespace {

// start_t1_input_listener waits this long for the ready message; after that it stops and joins the
// thread and reports failure.
constexpr auto kT1ReadyWait = std::chrono::seconds(5);
// A device count or list size at or above this bound makes build_device_match_cache return an
// empty cache.
constexpr std::uint32_t kT1MaxRawDevices = 4097;
// Raw input blocks outside 32..4096 bytes are dropped before their data is read.
constexpr std::uint32_t kT1MinPacket = 32;
constexpr std::uint32_t kT1MaxPacket = 4096;
// Set in the keyboard flags on a release, so a clear bit means a make (press).
constexpr std::uint16_t kRiKeyBreak = 0x01;
constexpr std::uint16_t kUsageAllReleased = 0x0000;
constexpr std::uint16_t kUsageSearch = 0x0221;

// Turns a Win32 error code into an HRESULT and renders its text in the UI language.
std::string t1_system_error_text(winport::World& w, std::uint32_t code) {
  return winport::win_error(hresult_from_win32(code), w.ui_language()).text();
}

// Clears the T1/Q5 voice-session flag, counting the change when it was set.
void clear_t1q5_voice_active() { set_t1q5_voice_active(false); }

// The listener thread's state, from the ready point to the end of the thread.
struct T1ListenerState {
  // Voice requests go here; sends are fire-and-forget.
  WorkerSender voice_requests;
  std::uint64_t link_id = 0;
  T1HeldButtons held;
  // Maps device handle to whether it belongs to the target address. Negative results are cached
  // too. Entries are dropped on any device change, so the next input from that handle is checked
  // again.
  std::map<winport::RawDeviceHandle, bool> device_match_cache;
  std::uint64_t target_address = 0;
  // Whether the search usage is currently held, so repeated search reports toggle voice only once.
  bool search_down = false;
};

struct T1Thread {
  winport::World* world = nullptr;
  // Set from the ready point; the window procedure does nothing without it.
  std::unique_ptr<T1ListenerState> state;
};

// Tags the request with the listener's link id as its epoch and with the HID source; a failed send
// is ignored.
void send_voice_request(T1ListenerState& s, T1VoiceAction action) {
  (void)s.voice_requests.send(
      T1VoiceMessage{.has_epoch = true, .epoch = s.link_id, .action = action, .source = T1VoiceSource::hid});
}

// Asks raw_input_device_under_ble_address at most once per handle until a device change erases the
// entry.
bool device_matched(T1Thread& t, winport::RawDeviceHandle device) {
  auto& cache = t.state->device_match_cache;
  auto it = cache.find(device);
  if (it != cache.end()) return it->second;
  const bool matched = raw_input_device_under_ble_address(device, t.state->target_address, *t.world);
  cache.emplace(device, matched);
  return matched;
}

// Edges reach the button listeners unless a Q5 listener has its takeover running; both flags must
// be set to hold them back.
bool q5_takeover_owns_edges() {
  return t1_key_state().q5_listener_mode.load() && t1_key_state().q5_takeover_running.load();
}

void handle_t1_hid_input(T1Thread& t, std::span<const std::uint8_t> body) {
  // HID body layout: u32 report size, u32 report count, then count reports of size bytes each.
  if (body.size() < 8) return;
  const std::uint32_t size = raw_u32_at(body, 0);
  const std::uint32_t count = raw_u32_at(body, 4);
  if (size < 1 || size > 64 || count < 1 || count > 64) return;
  // Both factors are at most 64, so the product cannot overflow. Example: size 3 and count 2 need
  // at least 8 + 6 = 14 bytes.
  if (8 + static_cast<std::size_t>(size) * count > body.size()) return;
  if (size != 3) return;
  T1KeyState& k = t1_key_state();
  T1ListenerState& s = *t.state;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto report = body.subspan(8 + static_cast<std::size_t>(i) * size, size);
    // Byte 0 is the report id and bytes 1..2 the usage; reports with any other id are skipped.
    if (report[0] != 2) continue;
    const std::uint16_t usage = raw_u16_at(report, 1);
    // Plus one keeps a real stamp nonzero, since zero means no stamp; decide_search_key expects
    // time + 1 in the same way.
    const std::uint64_t stamp = static_cast<std::uint64_t>(winport::get_message_time()) + 1;
    // Consumer keys are stamped only while mapping is active; the slot is indexed by the derived
    // virtual key, and ok (0x0041) has none.
    if (k.consumer_mapping_active.load()) {
      if (auto vk = t1_consumer_usage_virtual_key(usage)) k.consumer_key_stamps[*vk].store(stamp);
    }
    // An all-released report ends a held search and logs the key gate's counters.
    if (usage == kUsageAllReleased && s.search_down) {
      link_log_line("t1_search edge=release suppressed_total=" + std::to_string(k.suppressed_total.load()) +
                    " passed_total=" + std::to_string(k.passed_total.load()) +
                    " injected_total=" + std::to_string(k.injected_total.load()));
      s.search_down = false;
    }
    // The stamp is refreshed on every search report, but voice toggles only on the first press. In
    // Q5 mode no toggle is sent at all.
    if (usage == kUsageSearch) {
      k.search_key_stamp.store(stamp);
      if (!s.search_down) {
        s.search_down = true;
        if (!k.q5_listener_mode.load()) {
          link_log_line("t1_input key=voice edge=down");
          send_voice_request(s, T1VoiceAction::toggle);
        }
      }
    }
    // Every report, search and all-released included, goes through the consumer edges. A usage
    // with no button releases whatever consumer button is held.
    ButtonEdges edges = consumer_usage_edges(s.held, usage);
    if (!q5_takeover_owns_edges()) notify_button_edges(edges);
  }
}

void handle_t1_keyboard_input(T1Thread& t, std::span<const std::uint8_t> body) {
  // Flags and virtual key are read from the keyboard body; handle_t1_input drops keyboard blocks
  // of 39 bytes or fewer before this.
  const std::uint16_t flags = raw_u16_at(body, 2);
  const std::uint16_t vkey = raw_u16_at(body, 6);
  ButtonEdges edges = t1_key_edges(t.state->held, vkey, (flags & kRiKeyBreak) == 0);
  if (!q5_takeover_owns_edges()) notify_button_edges(edges);
}

// The size is queried first and the data fetched with exactly that size; a short or mismatched
// read drops the input. The type check comes before device_matched, so only keyboard and HID
// handles are ever cached.
void handle_t1_input(T1Thread& t, winport::RawInputHandle input) {
  winport::World& w = *t.world;
  auto size = winport::get_raw_input_data_size(input, winport::kRawInputHeaderSize, w);
  if (!size || *size < kT1MinPacket || *size > kT1MaxPacket) return;
  auto block = winport::get_raw_input_data(input, *size, winport::kRawInputHeaderSize, w);
  if (!block || block->size() != *size) return;
  const std::span<const std::uint8_t> bytes(*block);
  const std::uint32_t type = raw_u32_at(bytes, 0);
  const winport::RawDeviceHandle device = raw_u64_at(bytes, 8);
  if (type != winport::kRimTypeKeyboard && type != winport::kRimTypeHid) return;
  if (type == winport::kRimTypeKeyboard && bytes.size() <= 39) return;
  if (!device_matched(t, device)) return;
  const auto body = bytes.subspan(winport::kRawInputHeaderSize);
  if (type == winport::kRimTypeKeyboard) {
    handle_t1_keyboard_input(t, body);
  } else {
    handle_t1_hid_input(t, body);
  }
}

// Only handles already in the cache matter, and their entry is erased on any change kind. A
// removal of a matched device releases all held buttons, clears search_down and asks voice to
// stop.
void handle_t1_device_change(T1Thread& t, std::uint64_t kind, winport::RawDeviceHandle device) {
  T1ListenerState& s = *t.state;
  auto it = s.device_match_cache.find(device);
  if (it == s.device_match_cache.end()) return;
  const bool matched = it->second;
  s.device_match_cache.erase(it);
  if (kind != winport::kGidcRemoval || !matched) return;
  notify_button_edges(release_all_t1_buttons(s.held));
  s.search_down = false;
  send_voice_request(s, T1VoiceAction::stop);
}

std::array<winport::RawInputDevice, 2> t1_registration(std::uint32_t flags, winport::WindowHandle target) {
  // Consumer-control collection (page 0x0C, usage 0x01) and keyboard (page 0x01, usage 0x06), with
  // the same flags and target window.
  return {winport::RawInputDevice{0x0C, 0x01, flags, target}, winport::RawInputDevice{0x01, 0x06, flags, target}};
}

// If enumeration fails, the result is an empty cache, and device_matched fills it lazily as input
// arrives.
std::map<winport::RawDeviceHandle, bool> build_device_match_cache(winport::World& w, std::uint64_t address) {
  std::map<winport::RawDeviceHandle, bool> cache;
  auto count = winport::get_raw_input_device_count(winport::kRawInputDeviceListSize, w);
  if (!count || *count >= kT1MaxRawDevices) return cache;
  auto list = winport::get_raw_input_device_list(*count, winport::kRawInputDeviceListSize, w);
  if (!list || list->size() >= kT1MaxRawDevices) return cache;
  for (const auto& entry : *list) {
    if (entry.type != winport::kRimTypeKeyboard && entry.type != winport::kRimTypeHid) continue;
    cache[entry.device] = raw_input_device_under_ble_address(entry.device, address, w);
  }
  return cache;
}

void teardown_t1_listener_state(T1Thread& t) {
  // The state is moved out first, so the window procedure ignores any message that arrives during
  // tear-down.
  std::unique_ptr<T1ListenerState> state = std::move(t.state);
  if (!state) return;
  notify_button_edges(release_all_t1_buttons(state->held));
}

struct T1StartArgs {
  std::uint64_t address = 0;
  std::uint64_t link_id = 0;
  WorkerSender voice_requests;
  bool q5_mode = false;
  std::shared_ptr<T1ListenerControl> control;
  // nullopt signals ready; a string carries the error that stopped the start.
  base::Sender<std::optional<std::string>> ready;  // nullopt: ready
};

// Each setup step that fails undoes the earlier ones and sends its error on the ready channel.
// Only after registration succeeds is the state installed, the shared key state reset and ready
// sent.
void run_t1_input_listener(T1Thread& t, T1StartArgs args) {
  winport::World& w = *t.world;
  T1KeyState& k = t1_key_state();
  auto module = winport::get_module_handle(w);
  if (!module) {
    (void)args.ready.send(t1_system_error_text(w, module.error()));
    return;
  }
  const std::string class_name(kT1WindowClassName);
  T1Thread* tp = &t;
  // Captures the thread's T1Thread and world. It handles close itself and passes every message to
  // the default procedure.
  auto proc = [tp, &w](winport::WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                       std::int64_t lparam) -> std::int64_t {
    // A stop: the message loop ends; the window goes with the rest of the tear-down.
    if (message == winport::kWmClose) {
      // Returns without the default close handling, so the window lives until destroy_window in
      // the tear-down.
      winport::post_quit_message(0, w);
      return 0;
    }
    // Input before the state is installed or after tear-down gets only default handling.
    if (tp->state) {
      if (message == winport::kWmInput) {
        handle_t1_input(*tp, lparam);
      } else if (message == winport::kWmInputDeviceChange) {
        handle_t1_device_change(*tp, wparam, static_cast<winport::RawDeviceHandle>(lparam));
      }
    }
    return winport::def_window_proc(window, message, wparam, lparam);
  };
  if (!winport::register_class(class_name, proc, *module, w)) {
    (void)args.ready.send(std::string(kT1WindowClassUnavailableText));
    return;
  }
  auto window = winport::create_message_window(class_name, "", *module, w);
  if (!window) {
    (void)winport::unregister_class(class_name, *module, w);
    (void)args.ready.send(t1_system_error_text(w, window.error()));
    return;
  }
  // Input sink delivers input while the window is in the background; device notify brings the
  // device-change messages.
  const auto devices = t1_registration(winport::kRidevInputSink | winport::kRidevDevNotify, *window);
  if (auto registered = winport::register_raw_input_devices(devices, 16, w); !registered) {
    (void)winport::destroy_window(*window, w);
    (void)winport::unregister_class(class_name, *module, w);
    (void)args.ready.send(t1_system_error_text(w, registered.error()));
    return;
  }
  auto cache = build_device_match_cache(w, args.address);
  std::size_t matched = 0;
  // Counts the collections matched at start, for the logs only.
  for (const auto& [device, is_remote] : cache) matched += is_remote ? 1 : 0;
  link_log_line("t1_input matched_collections=" + std::to_string(matched));
  print_stdout_line("T1 input matched_collections=" + std::to_string(matched));

  t.state = std::make_unique<T1ListenerState>(T1ListenerState{.voice_requests = std::move(args.voice_requests),
                                                              .link_id = args.link_id,
                                                              .held = {},
                                                              .device_match_cache = std::move(cache),
                                                              .target_address = args.address,
                                                              .search_down = false});
  // The per-listener globals are reset before ready is sent.
  k.q5_listener_mode.store(args.q5_mode);
  clear_t1q5_voice_active();
  link_log_line(std::string("remote_consumer_listener model=") + (args.q5_mode ? "q5" : "t1") +
                " mapping_enabled=false");
  // Bumping the generation discards every thread's remembered search decision. Zeroing the stamps
  // keeps a stamp from an earlier listener from matching.
  k.search_generation.fetch_add(1);
  k.search_key_stamp.store(0);
  k.listener_active.store(true);
  for (auto& stamp : k.consumer_key_stamps) stamp.store(0);
  if (args.q5_mode) {
    // A failed Q5 resync is only logged; the listener still reports ready.
    if (auto synced = resync_model_key_mappings(); !synced) link_log_line("q5_mapping startup=failed error=" + synced.error());
  }
  (void)args.ready.send(std::nullopt);
  link_log_line("t1_input listener=ready");

  // Published before the stop flag is looked at: a stop that came before it found no
  // window to close, and is seen here instead.
  args.control->window.store(*window);
  // A stop that arrived before the window was published skips the loop entirely.
  if (!args.control->stop.load()) {
    winport::Msg msg;
    while (winport::get_message(msg, w) > 0) {
      (void)winport::translate_message(msg);
      (void)winport::dispatch_message(msg, w);
    }
  }
  // Cleared before tear-down, so a later request_stop only sets the flag and posts nothing.
  args.control->window.store(0);

  clear_t1q5_voice_active();
  remote_voice_flags().t1_remote.store(false);
  // listener_active goes false and the generation moves on before the rest of the tear-down, so a
  // pending decide_search_key gives up with passed and older decisions are dropped.
  k.listener_active.store(false);
  k.search_generation.fetch_add(1);
  k.search_key_stamp.store(0);
  (void)set_consumer_mapping_worker(false);
  k.q5_listener_mode.store(false);
  clear_t1q5_voice_active();
  (void)winport::register_raw_input_devices(t1_registration(winport::kRidevRemove, 0), 16, w);
  teardown_t1_listener_state(t);
  (void)winport::destroy_window(*window, w);
  (void)winport::unregister_class(class_name, *module, w);
  link_log_line("t1_input listener=stopped");
}

}  // namespace

T1KeyState& t1_key_state() {
  // Heap-allocated and never deleted, so the state stays usable through static destruction.
  static T1KeyState* const state = new T1KeyState;
  return *state;
}

void reset_t1_key_state_for_tests() {
  T1KeyState& k = t1_key_state();
  k.listener_active.store(false);
  k.q5_listener_mode.store(false);
  k.search_key_stamp.store(0);
  // Bumps rather than zeroes the generation, so the calling thread's remembered decision is
  // discarded too.
  k.search_generation.fetch_add(1);
  for (auto& stamp : k.consumer_key_stamps) stamp.store(0);
  k.suppressed_total.store(0);
  k.passed_total.store(0);
  k.injected_total.store(0);
  k.consumer_mapping_active.store(false);
  k.q5_takeover_running.store(false);
}

// Consumer usage to button; t1_consumer_usage_virtual_key covers the same usages except ok.
std::optional<RemoteButton> t1_consumer_usage_button(std::uint16_t usage) {
  switch (usage) {
    case 0x0041: return RemoteButton::ok;
    case 0x00E2: return RemoteButton::volume_mute;
    case 0x00E9: return RemoteButton::volume_up;
    case 0x00EA: return RemoteButton::volume_down;
    case 0x0223: return RemoteButton::home;
    case 0x0224: return RemoteButton::back;
    default: return std::nullopt;
  }
}

std::optional<std::uint16_t> t1_consumer_usage_virtual_key(std::uint16_t usage) {
  switch (usage) {
    case 0x00E2: return kVkVolumeMute;
    case 0x00E9: return kVkVolumeUp;
    case 0x00EA: return kVkVolumeDown;
    case 0x0223: return kVkBrowserHome;
    case 0x0224: return kVkBrowserBack;
    default: return std::nullopt;
  }
}

// Keyboard virtual keys of the remote mapped to buttons; any other key yields no edge.
std::optional<RemoteButton> t1_keyboard_button(std::uint16_t virtual_key) {
  switch (virtual_key) {
    case 0x0D: return RemoteButton::ok;
    case 0x21: return RemoteButton::page_up;
    case 0x22: return RemoteButton::page_down;
    case 0x25: return RemoteButton::left;
    case 0x26: return RemoteButton::up;
    case 0x27: return RemoteButton::right;
    case 0x28: return RemoteButton::down;
    case 0x5D: return RemoteButton::menu;
    default: return std::nullopt;
  }
}

// Holds at most one consumer button. The same usage again gives no edge; a new one gives
// release-old then press-new. Example: volume_up held, report 0x00E9 gives nothing, report 0 gives
// release volume_up.
ButtonEdges consumer_usage_edges(T1HeldButtons& held, std::uint16_t usage) {
  ButtonEdges edges;
  const auto button = t1_consumer_usage_button(usage);
  if (button && held.consumer == button) return edges;
  if (held.consumer) edges.push_back(ButtonEdge{.pressed = false, .button = *held.consumer});
  held.consumer = button;
  if (button) edges.push_back(ButtonEdge{.pressed = true, .button = *button});
  return edges;
}

ButtonEdges t1_key_edges(T1HeldButtons& held, std::uint16_t virtual_key, bool make) {
  const auto button = t1_keyboard_button(virtual_key);
  if (!button) return {};
  if (make) {
    // An auto-repeat make of a held key gives no edge, and neither does a break for a key never
    // made.
    if (!held.keys.insert(*button).second) return {};
    return {ButtonEdge{.pressed = true, .button = *button}};
  }
  if (held.keys.erase(*button) == 0) return {};
  return {ButtonEdge{.pressed = false, .button = *button}};
}

// Releases come out keys first, then the consumer button; afterwards nothing is held.
ButtonEdges release_all_t1_buttons(T1HeldButtons& held) {
  ButtonEdges edges;
  for (RemoteButton b : held.keys) edges.push_back(ButtonEdge{.pressed = false, .button = b});
  held.keys.clear();
  if (held.consumer) edges.push_back(ButtonEdge{.pressed = false, .button = *held.consumer});
  held.consumer.reset();
  return edges;
}

void notify_button_edges(const ButtonEdges& edges) {
  if (edges.empty()) return;
  // The listener list is taken once, and every edge of this batch goes to that same list.
  const std::vector<ButtonEventListener> listeners = button_event_listeners();
  for (const ButtonEdge& edge : edges) {
    link_log_line("remote_feedback button=" + std::string(model::debug_name(edge.button)) +
                  " pressed=" + base::bool_text(edge.pressed) +
                  " source=" + (t1_key_state().q5_takeover_running.load() ? "q5_helper" : "native"));
    const model::ButtonEvent event{.button = edge.button, .is_pressed = edge.pressed};
    for (const auto& listener : listeners) listener(event);
  }
}

// --- The handle -------------------------------------------------------------------------------------

void T1ListenerControl::request_stop() {
  // Stop is set before the window is read, and the listener publishes the window before it reads
  // stop. So either the loop sees the flag or this call finds the window and posts the close.
  stop.store(true);
  if (const winport::WindowHandle hwnd = window.load(); hwnd != 0) {
    (void)winport::post_message(hwnd, winport::kWmClose, 0, 0, *world);
  }
}

T1InputListener::T1InputListener(std::shared_ptr<T1ListenerControl> control, base::JoinHandle thread)
    : control_(std::move(control)), thread_(std::move(thread)) {}

// Stops and joins this listener's own thread before taking over the other one's.
T1InputListener& T1InputListener::operator=(T1InputListener&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

T1InputListener::~T1InputListener() { stop_and_join(); }

// control_ is reset at the end, so later calls and the destructor do nothing more.
void T1InputListener::stop_and_join() {
  if (control_) control_->request_stop();
  if (thread_.joinable()) thread_.join();
  control_.reset();
}

base::Expected<T1InputListener, std::string> start_t1_input_listener(std::uint64_t address, std::uint64_t link_id,
                                                                     WorkerSender voice_requests, bool q5_mode,
                                                                     T1ListenerOptions options) {
  // With no world or clock given, the process-wide ones are used; the clock only times the ready
  // wait.
  winport::World& w = options.world != nullptr ? *options.world : winport::world();
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::default_clock();
  auto control = std::make_shared<T1ListenerControl>();
  control->world = &w;
  // Capacity 1 fits the single ready message the thread sends.
  auto [ready_tx, ready_rx] = base::channel<std::optional<std::string>>(clock, 1);
  T1StartArgs args{.address = address,
                   .link_id = link_id,
                   .voice_requests = std::move(voice_requests),
                   .q5_mode = q5_mode,
                   .control = control,
                   .ready = std::move(ready_tx)};
  auto thread = base::spawn_named("quelto-t1-input", [&w, args = std::move(args)]() mutable {
    T1Thread t{.world = &w, .state = nullptr};
    run_t1_input_listener(t, std::move(args));
  });
  if (!thread) return base::fail(thread.error().message);
  auto got = ready_rx.recv_for(kT1ReadyWait);
  // Success only when a message arrived and it is nullopt.
  if (got && !got->has_value()) return T1InputListener(std::move(control), std::move(*thread));
  // On timeout or a reported error, the thread is stopped and joined. The specific error text is
  // replaced by the generic not-ready text.
  control->request_stop();
  thread->join();
  return base::fail(std::string(kT1ListenerNotReadyText));
}

// --- The key gate's search-key filter ------------------------------------------------------------------

namespace {

// A search press is remembered as passed or swallowed; none means no press is pending.
constexpr int kSearchPassed = 0;
constexpr int kSearchSwallowed = 1;
constexpr int kSearchNone = 2;

struct SearchDecision {
  std::uint64_t generation = 0;
  int decision = kSearchNone;
};

// Each key-gate thread keeps its own decision, tagged with the generation it was made in.
thread_local SearchDecision t_search_decision;

// A release returns its press's decision and clears it; repeated presses reuse the decision
// without waiting. On a fresh press while the listener is active, it polls every 1 ms up to
// kT1AttributionWaitMs for the listener's stamp. Example: event time 5000 expects stamp 5001.
bool decide_search_key(bool pressed, std::uint32_t time) {
  T1KeyState& k = t1_key_state();
  SearchDecision& d = t_search_decision;
  const std::uint64_t generation = k.search_generation.load();
  if (d.generation != generation) {
    d.generation = generation;
    d.decision = kSearchNone;
  }
  if (!pressed) {
    const bool swallow = d.decision == kSearchSwallowed;
    d.decision = kSearchNone;
    return swallow;
  }
  if (d.decision != kSearchNone) return d.decision == kSearchSwallowed;
  if (!k.listener_active.load()) {
    d.decision = kSearchPassed;
    return false;
  }
  base::Clock& clock = base::default_clock();
  const auto deadline = clock.now() + std::chrono::milliseconds(kT1AttributionWaitMs);
  const std::uint64_t expected_stamp = static_cast<std::uint64_t>(time) + 1;
  for (;;) {
    std::uint64_t expected = expected_stamp;
    // Consuming the stamp to 0 lets one report swallow only one press; a stamp that does not match
    // is left in place.
    if (k.search_key_stamp.compare_exchange_strong(expected, 0)) {
      d.decision = kSearchSwallowed;
      k.suppressed_total.fetch_add(1);
      return true;
    }
    if (clock.now() >= deadline || !k.listener_active.load()) {
      d.decision = kSearchPassed;
      k.passed_total.fetch_add(1);
      return false;
    }
    clock.sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

// Q5 mode filters nothing here. Injected search presses are counted while the listener is active,
// yet still go through the same decision, and any other key passes.
bool t1_search_key_filter(std::uint32_t virtual_key, bool pressed, bool injected, std::uint32_t time) {
  T1KeyState& k = t1_key_state();
  if (k.q5_listener_mode.load()) return false;
  if (k.listener_active.load() && virtual_key == kVkBrowserSearch && injected && pressed) k.injected_total.fetch_add(1);
  if (virtual_key != kVkBrowserSearch) return false;
  return decide_search_key(pressed, time);
}

}  // namespace quelto::windows
