/*
 * Listens to the remote through Raw Input on a thread of its own. The thread enumerates matching
 * HID paths, registers a per-run window class and a message-only window, registers the two device
 * usages of raw_input_registration with device notifications, binds to the single remote path (or
 * awaits one) and pumps messages. The window procedure decodes each WM_INPUT packet of the bound
 * path into claims for the key gate and messages to the button-mapping engine, and rebinds or
 * unbinds on device arrival and removal. RawInputWindowsListener starts and stops runs under its
 * lifecycle mutex: a stop posts WM_CLOSE to the published window, whose destruction posts WM_QUIT,
 * and the thread's tear-down writes the final phase.
 */
#include "quelto-windows/keys/raw_input_windows.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "base/unicode.h"
#include "quelto-windows/keys/raw_packet_bytes.h"
#include "quelto-windows/keys/remote_hid.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/voice_key_state.h"
#include "quelto-windows/platform/windows_errors.h"
#include "winport/devices.h"
#include "winport/process_handle.h"

namespace quelto::windows {

using model::RawInputPhase;
using model::RawInputStatus;

namespace {

// How long start_listener waits for the thread's ready answer; the timeout message names 5
// seconds, so the two change together.
constexpr auto kRawInputReadyWait = std::chrono::seconds(5);
// Bound on every stop-and-wait of a run's thread; stop_listener's message names 2 seconds.
constexpr auto kRawInputJoinWait = std::chrono::seconds(2);
// A voice-key packet whose message is neither this nor the plain key-up below counts as a press.
constexpr std::uint32_t kRawKeySysUpMessage = 0x105;
constexpr std::uint32_t kRawKeyUpMessage = 0x101;

// Each run registers a window class of its own name.
std::atomic<std::uint64_t> g_window_class_runs{0};

std::string raw_system_error_text(winport::World& w, std::uint32_t code) {
  // The Win32 code becomes an HRESULT so the text comes in the UI language.
  return winport::win_error(hresult_from_win32(code), w.ui_language()).text();
}

model::PlatformError raw_input_error(std::string text) { return model::PlatformError::raw_input_failed(std::move(text)); }

// What every end of the listening clears for the key gate.
void clear_listener_claims() {
  // listener_active off tells the key gate that no listener feeds claims now; the pending remote
  // claims are dropped with it.
  key_gate_state().listener_active.store(false);
  clear_remote_edge_claims();
}

// The listener thread's state while it is bound or awaiting (from binding to tear-down).
// The window procedure reaches the listener only through it.
struct RawListenerContext {
  EngineSender engine;
  // Compared against lower-cased packet paths, so both sides go through lower_ascii_path.
  std::string bound_path;  // lower case; empty while awaiting
  std::shared_ptr<RawInputStatusCell> status;
  // Last state seen for the voice key, so only an up-to-down change counts as fresh; repeats while
  // held do not.
  bool voice_key_down = false;
};

struct RawListenerShared {
  // Published once the window exists and zeroed at tear-down; the stop callback reads it from the
  // owner's thread.
  std::shared_ptr<std::atomic<winport::WindowHandle>> window;
  // Set when the thread has left its message loop for good and only tears down.
  std::shared_ptr<std::atomic<bool>> finishing;
};

// --- Packets and device changes (on the listener thread) -------------------------------------------

base::Expected<void, std::string> decode_raw_input_packet(RawListenerContext* ctx, const std::string& lower_path,
                                                          std::uint32_t type, std::span<const std::uint8_t> body) {
  // The window procedure passes null once the loop has ended and the context was unhooked.
  if (ctx == nullptr) return base::fail(std::string("Raw Input listener context is unavailable"));
  // Packets of any other device, and all packets while awaiting, are dropped without being
  // counted.
  if (ctx->bound_path.empty() || lower_path != ctx->bound_path) return {};
  // Counted before decoding, so a malformed packet of the bound device still raises
  // raw_event_count.
  ctx->status->update([](RawInputStatus& s) { ++s.raw_event_count; });
  if (type == winport::kRimTypeHid) {
    using model::RawHidReportError;
    // Body layout: u32 report size at byte 0, u32 report count at byte 4, then count reports of
    // size bytes each from byte 8.
    if (body.size() < 8) return base::fail(RawHidReportError::body_shorter_than_header().display_text());
    const std::size_t size = raw_u32_at(body, 0);
    const std::size_t count = raw_u32_at(body, 4);
    if (size == 0) return base::fail(RawHidReportError::empty_report().display_text());
    std::size_t reports_length = 0;
    std::size_t expected = 0;
    // size times count plus the 8-byte head is computed with overflow checks, so a huge count
    // cannot wrap into a small expected length.
    if (__builtin_mul_overflow(size, count, &reports_length) || __builtin_add_overflow(reports_length, 8, &expected)) {
      return base::fail(RawHidReportError::body_length_overflow().display_text());
    }
    // Example: size 4 and count 3 need 8 + 12 = 20 bytes; an 18-byte body is refused as truncated.
    if (body.size() < expected) return base::fail(RawHidReportError::body_truncated(expected, body.size()).display_text());
    for (std::size_t i = 0; i < count; ++i) {
      // Report i starts at 8 + i * size; one report that fails to parse fails the whole packet,
      // and reports before it were already sent.
      auto usages = parse_remote_hid_report(body.subspan(8 + i * size, size));
      if (!usages) return base::fail(usages.error().display_text());
      for (std::uint16_t usage : *usages) {
        // Usages without a remote button are still sent to the engine, only unclaimed.
        if (auto button = remote_button_for_hid_usage(usage)) claim_remote_button(*button, kRemoteClaimWindowMs);
      }
      (void)ctx->engine.send(HidUsageReport{.usages = std::move(*usages)});
    }
    return {};
  }
  if (type == winport::kRimTypeKeyboard) {
    // Read below: make code at byte 0, flags at 2, virtual key at 6, message at 8, so 16 bytes are
    // required.
    if (body.size() < 16) return base::fail(std::string("RAWKEYBOARD packet is truncated"));
    const RawKeyboardPacket packet{.message = raw_u32_at(body, 8),
                                   .make_code = raw_u16_at(body, 0),
                                   .flags = raw_u16_at(body, 2),
                                   .virtual_key = raw_u16_at(body, 6)};
    if (packet.virtual_key == kRemoteVoiceVirtualKey) {
      const bool press = packet.message != kRawKeyUpMessage && packet.message != kRawKeySysUpMessage;
      // fresh is true only on the first press after a release, yet note_voice_key_raw_edge runs
      // for presses, repeats and releases alike.
      const bool fresh = press && !ctx->voice_key_down;
      ctx->voice_key_down = press;
      note_voice_key_raw_edge(fresh);
    }
    // The claim goes first: the key gate waits for it before deciding on the same key.
    if (auto button = remote_button_for_key(packet.make_code, packet.virtual_key)) {
      claim_remote_button(*button, kRemoteClaimWindowMs);
    }
    (void)ctx->engine.send(packet);
  }
  return {};
}

base::Expected<void, std::string> read_raw_input_packet(RawListenerContext* ctx, winport::RawInputHandle handle,
                                                        winport::World& w) {
  auto size = winport::get_raw_input_data_size(handle, winport::kRawInputHeaderSize, w);
  // The size must cover at least the header, since the device and type are read from it.
  if (!size || *size < winport::kRawInputHeaderSize) return base::fail(std::string("GetRawInputData size query failed"));
  auto block = winport::get_raw_input_data(handle, *size, winport::kRawInputHeaderSize, w);
  if (!block || block->size() != *size) return base::fail(std::string("GetRawInputData returned an incomplete packet"));
  const std::span<const std::uint8_t> bytes(*block);
  // A device handle of 0 or all ones names no device, so such a packet is skipped without error.
  const std::uint64_t device = raw_u64_at(bytes, 8);
  if (device == 0 || device == ~std::uint64_t{0}) return {};
  auto path = raw_input_device_name(device, w);
  if (!path) return base::fail(std::move(path).error());
  // The type is the header's u32 at byte 0; the body starts right after the header.
  return decode_raw_input_packet(ctx, lower_ascii_path(*path), raw_u32_at(bytes, 0),
                                 bytes.subspan(winport::kRawInputHeaderSize));
}

void handle_hid_device_change(RawListenerContext* ctx, std::uint64_t change, winport::RawDeviceHandle device,
                              winport::World& w) {
  auto path = raw_input_device_name(device, w);
  // A device whose name cannot be read is ignored, for arrivals and removals alike.
  if (!path) return;
  const bool remote = is_xiaomi_remote_hid_path(*path);
  if (ctx == nullptr) return;
  const std::string lower = lower_ascii_path(*path);
  if (change == winport::kGidcRemoval) {
    // Only the removal of the bound path matters; other removals change nothing.
    if (ctx->bound_path.empty() || lower != ctx->bound_path) return;
    ctx->bound_path.clear();
    ctx->status->update([](RawInputStatus& s) {
      s.phase = RawInputPhase::awaiting;
      s.last_error = std::string(kRawInputRemovedText);
    });
    (void)ctx->engine.send(HidInterfaceRemoved{});
    clear_listener_claims();
    link_log_line("raw_input device_change action=device_removed phase=awaiting");
    return;
  }
  // An unrelated device arriving while bound changes nothing; while awaiting, any arrival triggers
  // a re-enumeration.
  if (!remote && !ctx->bound_path.empty()) return;
  auto paths = enumerate_remote_hid_paths(w);
  if (!paths) return;
  // Exactly one remote path binds, even when already bound to another; zero or several leave the
  // binding as it is.
  if (paths->size() == 1) {
    const bool was_bound = !ctx->bound_path.empty();
    ctx->bound_path = lower_ascii_path(paths->front());
    ctx->status->update([was_bound](RawInputStatus& s) {
      s.phase = RawInputPhase::ready;
      s.matched_device_count = 1;
      s.last_error.reset();
      // raw_event_count restarts only on a bind from the awaiting state, not on a rebind.
      if (!was_bound) s.raw_event_count = 0;
    });
    link_log_line("raw_input device_change action=device_arrived phase=ready matched_device_count=1");
    key_gate_state().listener_active.store(true);
    return;
  }
  // A remote arriving while unbound, with zero or several paths present, keeps the listener
  // awaiting.
  if (remote && ctx->bound_path.empty()) {
    ctx->status->update([](RawInputStatus& s) { s.phase = RawInputPhase::awaiting; });
  }
}

// --- The thread -----------------------------------------------------------------------------------

std::array<winport::RawInputDevice, 2> raw_input_registration(std::uint32_t flags, winport::WindowHandle target) {
  // Both entries share the flags and target; for removal the target is 0.
  return {winport::RawInputDevice{0x01, 0x06, flags, target}, winport::RawInputDevice{0x0C, 0x01, flags, target}};
}

void raw_input_listener_thread(winport::World& w, std::shared_ptr<RawInputStatusCell> status, EngineSender engine,
                     RawListenerShared shared, base::Sender<std::optional<std::string>> ready,
                     const base::StopToken& stop) {
  std::optional<RawListenerContext> context;
  std::optional<std::string> failure;
  std::string class_name;
  winport::ModuleHandle module = 0;
  winport::WindowHandle hwnd = 0;

  // Returns the failure text, or nothing after a clean end; each failing step undoes what it had
  // set up before returning.
  auto body = [&]() -> std::optional<std::string> {
    auto paths = enumerate_remote_hid_paths(w);
    if (!paths) return std::move(paths).error();
    // The matched count is published before any window exists, so a failure later still shows how
    // many paths were seen.
    status->update([n = paths->size()](RawInputStatus& s) { s.matched_device_count = static_cast<std::uint32_t>(n); });

    auto got_module = winport::get_module_handle(w);
    if (!got_module) return raw_system_error_text(w, got_module.error());
    module = *got_module;

    // Example: the third run in process 4242 registers "QueltoRawInput-4242-3"; the counter keeps
    // each run's class distinct within the process.
    class_name = "QueltoRawInput-" + std::to_string(winport::current_process_id()) + "-" +
                 std::to_string(g_window_class_runs.fetch_add(1) + 1);
    // The procedure sees the context through this cell, which stays null until binding and is
    // nulled again after the loop.
    auto ctx_cell = std::make_shared<RawListenerContext*>(nullptr);
    auto proc = [&w, ctx_cell, status](winport::WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                       std::int64_t lparam) -> std::int64_t {
      switch (message) {
        case winport::kWmDestroy:
          // WM_CLOSE destroys the window and WM_DESTROY posts WM_QUIT, which ends the loop with
          // get_message returning 0.
          winport::post_quit_message(0, w);
          return 0;
        case winport::kWmClose:
          (void)winport::destroy_window(window, w);
          return 0;
        case winport::kWmInputDeviceChange:
          if (wparam == winport::kGidcArrival || wparam == winport::kGidcRemoval) {
            handle_hid_device_change(*ctx_cell, wparam, static_cast<winport::RawDeviceHandle>(lparam), w);
          }
          return 0;
        case winport::kWmInput:
          // Read errors go into last_error only while a context is attached; otherwise they are
          // dropped.
          if (auto read = read_raw_input_packet(*ctx_cell, lparam, w); !read && *ctx_cell != nullptr) {
            status->update([&read](RawInputStatus& s) { s.last_error = read.error(); });
          }
          return 0;
        default:
          return winport::def_window_proc(window, message, wparam, lparam);
      }
    };
    if (!winport::register_class(class_name, proc, module, w)) {
      class_name.clear();
      return std::string("RegisterClassW failed for Raw Input listener");
    }
    auto created = winport::create_message_window(class_name, class_name, module, w);
    if (!created) {
      (void)winport::unregister_class(class_name, module, w);
      return "CreateWindowExW failed for Raw Input listener: " + raw_system_error_text(w, created.error());
    }
    hwnd = *created;
    // From here on a stop can close this window through the on_stop callback.
    shared.window->store(hwnd);

    const auto devices = raw_input_registration(winport::kRidevInputSink | winport::kRidevDevNotify, hwnd);
    if (auto registered = winport::register_raw_input_devices(devices, 16, w); !registered) {
      (void)winport::destroy_window(hwnd, w);
      (void)winport::unregister_class(class_name, module, w);
      shared.window->store(0);
      return "RegisterRawInputDevices failed: " + raw_system_error_text(w, registered.error());
    }

    // More than one matching path is refused outright; none leaves the listener awaiting.
    const std::vector<std::string> remote_paths = choose_remote_hid_path(*paths);
    if (remote_paths.size() > 1) {
      (void)winport::destroy_window(hwnd, w);
      (void)winport::unregister_class(class_name, module, w);
      shared.window->store(0);
      return "found " + std::to_string(remote_paths.size()) + " RC001/RC003 Raw Input device paths; refusing to choose one";
    }

    context.emplace(RawListenerContext{.engine = engine,
                                    .bound_path = remote_paths.empty() ? std::string() : lower_ascii_path(remote_paths[0]),
                                    .status = status,
                                    .voice_key_down = false});
    *ctx_cell = &*context;
    const bool bound = !context->bound_path.empty();
    status->update([bound](RawInputStatus& s) {
      s.phase = bound ? RawInputPhase::ready : RawInputPhase::awaiting;
      if (bound) {
        s.last_error.reset();
      } else {
        s.last_error = std::string(kRawInputAwaitingText);
      }
    });
    (void)ready.try_send(std::nullopt);
    // A stop asked for before the window was published found none to close.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // With the matching fence in the stop callback, a stop that raced the window store above is
    // caught here and the close is posted by the thread itself.
    if (stop.stop_requested()) (void)winport::post_message(hwnd, winport::kWmClose, 0, 0, w);

    std::optional<std::string> loop_failure;
    winport::Msg msg;
    for (;;) {
      // 0 means WM_QUIT, -1 a failure of GetMessageW; any other value is a message to dispatch.
      const int got = winport::get_message(msg, w);
      if (got == 0) break;
      if (got == -1) {
        loop_failure = "GetMessageW failed for Raw Input listener";
        break;
      }
      (void)winport::translate_message(msg);
      (void)winport::dispatch_message(msg, w);
    }
    // Devices are unregistered even after a loop failure, but that failure is reported ahead of
    // any unregistration error.
    const auto removal = raw_input_registration(winport::kRidevRemove, 0);
    auto unregistered = winport::register_raw_input_devices(removal, 16, w);
    (void)winport::unregister_class(class_name, module, w);
    *ctx_cell = nullptr;
    if (loop_failure) return loop_failure;
    if (!unregistered) return "unregistering Raw Input devices failed: " + raw_system_error_text(w, unregistered.error());
    return std::nullopt;
  };
  failure = body();

  // Tear-down.
  shared.finishing->store(true);
  // During startup this is the answer start_listener receives; the channel holds one answer.
  if (failure) (void)ready.try_send(std::optional<std::string>(*failure));
  shared.window->store(0);
  if (context) {
    (void)context->engine.send(RawListenerEnded{});
    context.reset();
  }
  // Read once here, so the phase below matches the stop seen at this moment.
  const bool stop_requested = stop.stop_requested();
  // The claims go before the phase does, so whoever sees the run ended sees them gone.
  clear_listener_claims();
  status->update([&](RawInputStatus& s) {
    if (failure) {
      s.phase = RawInputPhase::failed;
      s.last_error = *failure;
    } else if (stop_requested) {
      s.phase = RawInputPhase::stopped;
    } else {
      // A WM_QUIT that no stop asked for still ends the run as failed, so the owner treats it as
      // one to restart.
      s.phase = RawInputPhase::failed;
      s.last_error = std::string("Raw Input message loop exited unexpectedly");
    }
    s.active_buttons.clear();
  });
  // Drops the thread's own engine sender before the thread ends.
  engine = EngineSender();
}

}  // namespace

// --- Helpers other listeners share ------------------------------------------------------------

base::Expected<std::string, std::string> raw_input_device_name(winport::RawDeviceHandle device, winport::World& w) {
  auto size = winport::get_raw_input_device_name_size(device, w);
  // A zero length is refused too, since it leaves no name to read.
  if (!size || *size == 0) return base::fail(std::string("GetRawInputDeviceInfoW size query failed"));
  auto name = winport::get_raw_input_device_name(device, *size, w);
  if (!name) return base::fail(std::string("GetRawInputDeviceInfoW name query failed"));
  const std::u16string_view units(*name);
  // The name is cut at its first NUL, so trailing buffer units never reach the path.
  return base::utf16_to_utf8(units.substr(0, units.find(u'\0')));
}

base::Expected<std::vector<std::string>, std::string> enumerate_remote_hid_paths(winport::World& w) {
  auto count = winport::get_raw_input_device_count(winport::kRawInputDeviceListSize, w);
  if (!count) return base::fail(std::string("GetRawInputDeviceList size query failed"));
  std::vector<std::string> paths;
  // No devices gives an empty list rather than an error.
  if (*count == 0) return paths;
  auto list = winport::get_raw_input_device_list(*count, winport::kRawInputDeviceListSize, w);
  if (!list) return base::fail(std::string("GetRawInputDeviceList enumeration failed"));
  for (const winport::RawInputDeviceListEntry& entry : *list) {
    if (entry.type != winport::kRimTypeKeyboard && entry.type != winport::kRimTypeHid) continue;
    auto name = raw_input_device_name(entry.device, w);
    // Entries whose name cannot be read are skipped rather than failing the enumeration.
    if (!name) continue;
    if (is_xiaomi_remote_hid_path(*name)) paths.push_back(std::move(*name));
  }
  return paths;
}

bool raw_input_device_under_ble_address(winport::RawDeviceHandle device, std::uint64_t address, winport::World& w) {
  auto size = winport::get_raw_input_device_name_size(device, w);
  // Names longer than 4096 units are refused before the query.
  if (!size || *size == 0 || *size > 4096) return false;
  auto name = winport::get_raw_input_device_name(device, *size, w);
  if (!name) return false;
  std::u16string path(std::u16string_view(*name).substr(0, std::u16string_view(*name).find(u'\0')));
  // The path must start with the "\\?\" prefix; the first three '#'-separated pieces after it form
  // the instance id, so "A#B#C#D" becomes "A\B\C".
  if (path.rfind(u"\\\\?\\", 0) != 0) return false;
  const std::u16string rest = path.substr(4);
  std::vector<std::u16string> pieces;
  std::size_t at = 0;
  while (pieces.size() < 3) {
    const std::size_t hash = rest.find(u'#', at);
    if (hash == std::u16string::npos) {
      pieces.push_back(rest.substr(at));
      break;
    }
    pieces.push_back(rest.substr(at, hash - at));
    at = hash + 1;
  }
  if (pieces.size() < 3) return false;
  const std::u16string instance = pieces[0] + u"\\" + pieces[1] + u"\\" + pieces[2];
  auto node = winport::cm_locate_devnode(instance, winport::kCmLocateDevnodeNormal, w);
  if (!node) return false;
  char hex[16];
  // The low 48 bits become 12 lowercase hex digits: address 0xA1B2C3D4E5F6 gives
  // "bthle\dev_a1b2c3d4e5f6".
  std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(address & 0xFFFFFFFFFFFFull));
  const std::string wanted = std::string("bthle\\dev_") + hex;
  winport::DevInst at_node = *node;
  // Walks from the device up through at most 12 parents, failing on any query error.
  for (int i = 0; i < 12; ++i) {
    auto id = winport::cm_get_device_id(at_node, 512, 0, w);
    if (!id) return false;
    const std::string lower = lower_ascii_path(base::utf16_to_utf8(*id));
    // An exact id matches, as does one that continues after the wanted id with a backslash;
    // "bthle\dev_a1b2c3d4e5f60" does not.
    if (lower == wanted || (lower.rfind(wanted, 0) == 0 && lower.size() > wanted.size() && lower[wanted.size()] == '\\')) {
      return true;
    }
    auto parent = winport::cm_get_parent(at_node, 0, w);
    if (!parent) return false;
    at_node = *parent;
  }
  return false;
}

void note_voice_key_raw_edge(bool fresh_press) {
  VoiceKeySuppressorState& s = voice_key_suppressor_state();
  // Every call counts the raw key and extends the grace window; only a fresh press also logs and
  // asks for a wake reconnect.
  s.raw_remote_f5.fetch_add(1);
  set_voice_key_grace_until(voice_clock_ms() + kVoiceKeyGraceMs);
  if (!fresh_press) return;
  link_log_line("voice_f5_raw edge=down wake_reconnect=true grace_refreshed=true");
  (void)run_wake_reconnect();
}

// --- The listener ---------------------------------------------------------------------------------

struct RawInputWindowsListener::Run {
  // Shared with the thread, so the owner can see the window and whether the run is only tearing
  // down.
  RawListenerShared shared;
  // Its stop closes the window (when there is one), which ends the message loop.
  base::StoppableThread thread;
};

// Without an injected world or clock, the process-wide ones are used.
RawInputWindowsListener::RawInputWindowsListener(std::shared_ptr<RawInputStatusCell> status, EngineSender engine,
                                                 RawInputListenerOptions options)
    : status_(std::move(status)),
      world_(options.world != nullptr ? *options.world : winport::world()),
      clock_(options.clock != nullptr ? *options.clock : base::default_clock()),
      engine_(std::move(engine)) {}

RawInputWindowsListener::~RawInputWindowsListener() {
  std::lock_guard lock(lifecycle_m_);
  // Stopping waits up to kRawInputJoinWait; the run is dropped whether or not the thread stopped.
  if (!run_) return;
  (void)end_run(*run_);
  run_.reset();  // a thread still running is left to itself
}

winport::WindowHandle RawInputWindowsListener::window_for_tests() const {
  std::lock_guard lock(lifecycle_m_);
  return run_ ? run_->shared.window->load() : 0;
}

void RawInputWindowsListener::mark_failed(const std::string& text) {
  status_->update([&text](RawInputStatus& s) {
    s.phase = RawInputPhase::failed;
    s.last_error = text;
  });
}

bool RawInputWindowsListener::end_run(Run& run) {
  // True when the thread stopped within kRawInputJoinWait; the stop also fires the on_stop
  // callback that closes the window.
  return run.thread.stop_and_wait_until(clock_.now() + kRawInputJoinWait, clock_);
}

PlatformResult<RawInputStatus> RawInputWindowsListener::start_listener() {
  link_log_line("raw_input_listener action=start phase=requested");
  std::lock_guard lock(lifecycle_m_);
  if (run_) {
    // A run that has left its loop only tears down: a restart right after it reported its
    // end waits for that instead of being refused.
    if (!run_->shared.finishing->load()) return base::fail(raw_input_error("Raw Input listener is already running"));
    (void)end_run(*run_);
    run_.reset();
  }
  // Starting clears the previous count and error, so a stale failure does not show while the new
  // run sets up.
  status_->update([](RawInputStatus& s) {
    s.phase = RawInputPhase::starting;
    s.matched_device_count = 0;
    s.last_error.reset();
  });

  auto run = std::make_unique<Run>();
  run->shared = RawListenerShared{.window = std::make_shared<std::atomic<winport::WindowHandle>>(0),
                             .finishing = std::make_shared<std::atomic<bool>>(false)};
  // A one-slot channel: the thread answers once with nothing for success or the failure text.
  auto [ready_tx, ready_rx] = base::channel<std::optional<std::string>>(clock_, 1);
  EngineSender engine;
  {
    std::lock_guard engine_lock(engine_m_);
    // The engine sender is copied under its own mutex; the thread receives its own copy.
    engine = engine_;
  }
  auto spawned = base::spawn_stoppable("quelto-raw-input", [w = &world_, status = status_, engine = std::move(engine),
                                                        shared = run->shared,
                                                        ready = std::move(ready_tx)](base::StopToken stop) mutable {
    raw_input_listener_thread(*w, std::move(status), std::move(engine), std::move(shared), std::move(ready), stop);
  });
  if (!spawned) {
    // Left at "starting", nothing would ever retry it: the supervisor restarts failed ones.
    mark_failed(spawned.error().message);
    return base::fail(raw_input_error(spawned.error().message));
  }
  run->thread = std::move(*spawned);
  // Posting WM_CLOSE makes the window chain end the loop; with no window yet, the thread's own
  // check after publishing handles the stop.
  run->thread.on_stop([window = run->shared.window, w = &world_] {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (const winport::WindowHandle hwnd = window->load(); hwnd != 0) {
      (void)winport::post_message(hwnd, winport::kWmClose, 0, 0, *w);
    }
  });

  auto answer = ready_rx.recv_until(clock_.now() + kRawInputReadyWait);
  if (answer) {
    // Success: this run becomes current, and the key gate counts it active only when it bound a
    // device.
    if (!answer->has_value()) {
      run_ = std::move(run);
      RawInputStatus snapshot = status_->get();
      const bool ready_phase = snapshot.phase == RawInputPhase::ready;
      key_gate_state().listener_active.store(ready_phase);
      if (!ready_phase) clear_remote_edge_claims();
      link_log_line("raw_input_listener action=start phase=completed terminal_result=passed matched_device_count=" +
                    std::to_string(snapshot.matched_device_count) + " awaiting_remote_hid_interface=" +
                    (snapshot.phase == RawInputPhase::awaiting ? "true" : "false"));
      return snapshot;
    }
    // The thread reported a startup failure and is ending by itself.
    const std::string text = **answer;
    (void)end_run(*run);  // it is ending by itself; one still running is left to itself as `run` goes
    mark_failed(text);
    link_log_line(
        "raw_input_listener action=start phase=completed terminal_result=failed error_domain=raw_input "
        "error_code=listener_start_failed retryable=true");
    return base::fail(raw_input_error(text));
  }
  // No answer in time: if the thread stops within the join wait the run is dropped; otherwise it
  // is kept in run_, so a later start waits for its tear-down instead of running two threads.
  if (end_run(*run)) {
    const std::string text = "Raw Input listener did not become ready within 5 seconds";
    mark_failed(text);
    link_log_line(
        "raw_input_listener action=start phase=completed terminal_result=failed error_domain=raw_input "
        "error_code=start_timeout retryable=true thread_alive=false");
    return base::fail(raw_input_error(text));
  }
  const std::string text = "Raw Input listener startup timed out and its thread is still alive";
  mark_failed(text);
  run_ = std::move(run);
  link_log_line(
      "raw_input_listener action=start phase=completed terminal_result=failed error_domain=raw_input "
      "error_code=start_timeout retryable=true thread_alive=true");
  return base::fail(raw_input_error(text));
}

PlatformResult<RawInputStatus> RawInputWindowsListener::stop_listener() {
  std::lock_guard lock(lifecycle_m_);
  // The run is taken out first, so a run that stops is gone even if the status read below sees a
  // later phase.
  std::unique_ptr<Run> run = std::move(run_);
  if (run) {
    // A thread that does not stop in time is put back, so a later stop or start can try again.
    if (!end_run(*run)) {
      const std::string text = "Raw Input listener thread did not stop within 2 seconds";
      mark_failed(text);
      run_ = std::move(run);
      return base::fail(raw_input_error(text));
    }
    clear_listener_claims();
    return status_->get();
  }
  status_->update([](RawInputStatus& s) {
    // With no run, the phase becomes stopped unless the platform marked Raw Input unsupported.
    if (s.phase != RawInputPhase::unsupported) s.phase = RawInputPhase::stopped;
  });
  clear_listener_claims();
  return status_->get();
}

std::shared_ptr<RawInputListener> create_raw_input_listener(std::shared_ptr<RawInputStatusCell> status,
                                                            const std::shared_ptr<ButtonMappingEngine>& xiaomi_engine) {
  // Without an engine the listener sends to an empty EngineSender.
  return std::make_shared<RawInputWindowsListener>(std::move(status),
                                                   xiaomi_engine ? xiaomi_engine->sender() : EngineSender());
}

}  // namespace quelto::windows
