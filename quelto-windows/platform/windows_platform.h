#pragma once
// WindowsPlatform: the one object through which the application reaches the platform core.
// It owns the long-lived components (key helpers, mapping engines, key gate, voice-key
// suppressor, connection pool, audio worker, raw-input listener, SendInput backend) and the
// small cells several of them share. Setup builds it once; it lives until process exit.
// Release happens when the last reference goes, on the thread that drops it (the main
// thread after the event loop), component by component in field order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/thread.h"
#include "quelto-windows/audio/audio_worker.h"
#include "quelto-windows/input/input_action_runner.h"
#include "quelto-windows/link/message_loop_stop.h"
#include "quelto-windows/platform/components.h"
#include "quelto-windows/platform/shared_cells.h"

namespace quelto::windows {

// The voice-key suppressor's thread and the id it reported; no thread and id 0 when it
// could not be started. Releasing it clears the suppressor's process-wide state, posts
// WM_QUIT to the thread until it ends (at most a bound, then it is left behind) and joins
// it, so a stop never hangs shutdown.
class VoiceKeySuppressor {
 public:
  VoiceKeySuppressor(base::StoppableThread thread, std::uint32_t thread_id);
  VoiceKeySuppressor(const VoiceKeySuppressor&) = delete;
  VoiceKeySuppressor& operator=(const VoiceKeySuppressor&) = delete;
  ~VoiceKeySuppressor();

  bool has_thread() const { return thread_.joinable(); }
  std::uint32_t thread_id() const { return thread_id_; }

 private:
  base::StoppableThread thread_;
  std::uint32_t thread_id_;
};

// The suppressor thread's body: reports its thread id on the sender, then runs until
// WM_QUIT. Empty when this build has none.
using VoiceKeySuppressorBody = std::function<void(base::Sender<std::uint32_t> thread_id)>;

// Resets the process-wide voice-key guard state, starts the thread and waits (without a
// limit) for its id; a thread that ends before sending one leaves id 0.
std::shared_ptr<VoiceKeySuppressor> start_voice_key_suppressor(const VoiceKeySuppressorBody& body);

struct EngineStart {
  std::shared_ptr<SendInputBackend> send_input;
  // The engine's own runner of bound actions, over `send_input`.
  InputActionRunner runner;
  std::shared_ptr<VoiceUsage> voice_usage;
  std::shared_ptr<RawInputStatusCell> status;  // the G10 engine gets a private one
  bool xiaomi = false;
};

struct PoolStart {
  std::shared_ptr<AudioWorker> audio;
  std::shared_ptr<VoiceUsage> voice_usage;
  std::shared_ptr<SendInputBackend> send_input;
  std::shared_ptr<VoiceHoldHotkeyCell> voice_hold_hotkey;
};

// How each component is made. A starter that is empty, or returns null, leaves its
// component absent.
struct PlatformStarters {
  std::function<PlatformResult<void>()> disable_power_throttling;
  std::function<std::shared_ptr<AudioWorker>()> start_wasapi_worker;
  std::function<std::shared_ptr<SendInputBackend>()> create_send_input;
  std::function<std::shared_ptr<ButtonMappingEngine>(const EngineStart&)> start_button_mapping_engine;
  VoiceKeySuppressorBody voice_key_suppressor_body;
  std::function<std::shared_ptr<KeyGate>()> start_key_gate;
  std::function<std::shared_ptr<ConnectionPool>(const PoolStart&)> create_connection_pool;
  std::function<std::shared_ptr<RawInputListener>(std::shared_ptr<RawInputStatusCell> status,
                                                  std::shared_ptr<ButtonMappingEngine> xiaomi_engine)>
      create_raw_input_listener;
  // Called twice: for the enhanced-keys helper, then for the G10 helper.
  std::function<std::shared_ptr<KeyHelperController>()> new_helper_controller;
};

// The components this build has.
PlatformStarters this_build_platform_starters();

class WindowsPlatform {
 public:
  WindowsPlatform() = default;
  WindowsPlatform(const WindowsPlatform&) = delete;
  WindowsPlatform& operator=(const WindowsPlatform&) = delete;
  // Releases the components in field order.
  ~WindowsPlatform();

  // "WindowsPlatform { connection: ..., audio: ... }" and nothing else.
  std::string debug_text() const;
  model::ConnectionSnapshot connection_snapshot() const;
  model::AudioSnapshot audio_snapshot() const;

  // Adds one finished voice session and its decoded samples to the usage counters.
  void record_voice_session(std::uint64_t decoded_samples);

  // Marks Q5 mapping as exiting and stops it, stops both key helpers, then gives the pool's
  // workers one shared deadline to end their sessions. The components stay in place.
  PlatformResult<void> shutdown_backend(std::chrono::nanoseconds timeout);

  // In declaration (= release) order.
  std::shared_ptr<KeyHelperController> enhanced_keys_helper;
  std::shared_ptr<KeyHelperController> g10_keys_helper;
  std::shared_ptr<VoiceUsage> voice_usage;
  std::shared_ptr<VoiceHoldHotkeyCell> voice_hold_hotkey;
  std::shared_ptr<ButtonMappingEngine> xiaomi_engine;
  std::shared_ptr<ButtonMappingEngine> g10_engine;
  std::shared_ptr<std::atomic<bool>> raw_input_manual_stop;
  std::shared_ptr<RawInputStatusCell> raw_input_status;
  std::shared_ptr<VoiceKeySuppressor> voice_key_suppressor;
  std::shared_ptr<KeyGate> key_gate;
  std::shared_ptr<ConnectionPool> connection_pool;
  std::shared_ptr<AudioWorker> audio;
  std::shared_ptr<RawInputListener> raw_input;
  std::shared_ptr<SendInputBackend> send_input;
};

// Builds the platform object: cells, power-throttling opt-out (a refusal is ignored), then
// the components in their start order, the voice-key wake callback and the helper
// controllers. Reports no failure: a component that cannot start says so in its own state.
std::shared_ptr<WindowsPlatform> start_windows_platform(const PlatformStarters& starters);
std::shared_ptr<WindowsPlatform> start_windows_platform();

// The voice-session hooks as the BLE workers call them: the start hook answers true (typing)
// when none is installed; the stop hook does nothing then.
bool voice_start_hook();
void voice_stop_hook();

}  // namespace quelto::windows
