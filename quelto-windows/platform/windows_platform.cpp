/*
 * Puts the Windows platform object together and takes it apart. start_windows_platform creates the
 * shared cells first, then calls each starter in order, passing earlier components (audio,
 * send_input, the cells, the Xiaomi engine) to the later ones. An empty starter, or one that
 * returns null, leaves that field null. The destructor resets the fields one by one in declaration
 * order. shutdown_backend stops the Q5 mapping, the key helpers and then the pool's sessions while
 * keeping the objects in place.
 */
#include "quelto-windows/platform/windows_platform.h"

#include <utility>

#include "quelto-model/debug_text.h"
#include "quelto-model/voice_session_hooks.h"
#include "quelto-windows/apps/app_launcher.h"
#include "quelto-windows/input/q5_exit.h"
#include "quelto-windows/keys/keyboard_hook_thread.h"
#include "quelto-windows/keys/q5_mapping.h"
#include "quelto-windows/link/voice_key_state.h"
#include "quelto-windows/platform/power_notifications.h"

namespace quelto::windows {

namespace {

// The engines' open_app actions go to the application launcher.
OpenAppLauncher open_app_launcher() {
  // Each call makes a new launcher that passes the target string to launch_open_app_action and
  // returns its outcome.
  return [](std::string target) -> ActionOutcome { return launch_open_app_action(target); };
}

constexpr const char* kSuppressorThreadName = "quelto-voice-key-suppressor";

// An empty starter gives null without being called, and a starter that returns null gives null
// too, so callers check for null only once.
template <class T, class F, class... Args>
std::shared_ptr<T> start_if_present(const F& starter, Args&&... args) {
  if (!starter) return nullptr;
  return starter(std::forward<Args>(args)...);
}

}  // namespace

VoiceKeySuppressor::VoiceKeySuppressor(base::StoppableThread thread, std::uint32_t thread_id)
    : thread_(std::move(thread)), thread_id_(thread_id) {}

VoiceKeySuppressor::~VoiceKeySuppressor() {
  // The suppressor's process-wide state is cleared before its message loop is stopped.
  clear_voice_key_suppressor_state();
  (void)stop_message_loop(thread_, thread_id_);
}

std::shared_ptr<VoiceKeySuppressor> start_voice_key_suppressor(const VoiceKeySuppressorBody& body) {
  // The guard state is reset even when the build has no suppressor, so state left from an earlier
  // platform does not carry over.
  reset_voice_key_guard_state();
  // With no body the suppressor still exists, but has_thread() is false and its id is 0.
  if (!body) return std::make_shared<VoiceKeySuppressor>(base::StoppableThread(), 0);

  HookThread started = start_hook_thread(kSuppressorThreadName, body);
  return std::make_shared<VoiceKeySuppressor>(std::move(started.thread), started.thread_id);
}

WindowsPlatform::~WindowsPlatform() {
  // Members would be destroyed in reverse declaration order by default; these explicit resets
  // release them in declaration order instead, so the key helpers go first and send_input goes
  // last.
  enhanced_keys_helper.reset();
  g10_keys_helper.reset();
  voice_usage.reset();
  voice_hold_hotkey.reset();
  xiaomi_engine.reset();
  g10_engine.reset();
  raw_input_manual_stop.reset();
  raw_input_status.reset();
  voice_key_suppressor.reset();
  key_gate.reset();
  // The voice-key wake callback holds the pool for the rest of the process, so the pool's
  // last reference never goes: its workers are released here, at the pool's turn.
  if (connection_pool) connection_pool->release_at_exit();
  connection_pool.reset();
  audio.reset();
  raw_input.reset();
  send_input.reset();
}

model::ConnectionSnapshot WindowsPlatform::connection_snapshot() const {
  // An absent pool or audio worker gives a default-built snapshot, so debug_text works with any
  // set of components.
  return connection_pool ? connection_pool->active_connection() : model::ConnectionSnapshot{};
}

model::AudioSnapshot WindowsPlatform::audio_snapshot() const {
  return audio ? audio->snapshot() : model::AudioSnapshot{};
}

std::string WindowsPlatform::debug_text() const {
  model::DebugStruct d("WindowsPlatform");
  d.raw("connection", model::debug_text(connection_snapshot()));
  d.raw("audio", model::debug_text(audio_snapshot()));
  return std::move(d).finish();
}

void WindowsPlatform::record_voice_session(std::uint64_t decoded_samples) {
  // This relies on the voice_usage cell that start_windows_platform creates; a WindowsPlatform
  // that is only default-built has none.
  voice_usage->record_voice_session(decoded_samples);
}

PlatformResult<void> WindowsPlatform::shutdown_backend(std::chrono::nanoseconds timeout) {
  // Q5 is marked as exiting before its mapping stops. Only the pool's shutdown can fail, and
  // without a pool the result is success.
  set_q5_exiting();
  stop_q5_mapping();
  if (enhanced_keys_helper) enhanced_keys_helper->stop();
  if (g10_keys_helper) g10_keys_helper->stop();
  if (!connection_pool) return {};
  return connection_pool->shutdown(timeout);
}

std::shared_ptr<WindowsPlatform> start_windows_platform(const PlatformStarters& starters) {
  auto p = std::make_shared<WindowsPlatform>();
  // The cells are made before any starter runs, because the engines, the pool and the raw-input
  // listener all receive them.
  p->voice_usage = std::make_shared<VoiceUsage>();
  p->voice_hold_hotkey = std::make_shared<VoiceHoldHotkeyCell>();
  p->raw_input_status = std::make_shared<RawInputStatusCell>();
  // The throttling result is thrown away: a refusal does not stop the platform from starting.
  if (starters.disable_power_throttling) (void)starters.disable_power_throttling();
  // New bindings reach a running T1/Q5 consumer mapping through the re-sync.
  install_model_key_resync();

  // Audio and send_input start first because the engines and the pool receive them; either may be
  // null by now.
  p->audio = start_if_present<AudioWorker>(starters.start_wasapi_worker);
  p->send_input = start_if_present<SendInputBackend>(starters.create_send_input);
  // Each engine gets its own runner over the same send_input. Only the Xiaomi engine shares
  // raw_input_status with the raw-input listener.
  p->xiaomi_engine = start_if_present<ButtonMappingEngine>(
      starters.start_button_mapping_engine, EngineStart{.send_input = p->send_input,
                                                        .runner = make_input_action_runner(p->send_input, open_app_launcher()),
                                                        .voice_usage = p->voice_usage,
                                                        .status = p->raw_input_status,
                                                        .xiaomi = true});
  // The G10 engine's status cell is a fresh private one, so its status never mixes with the
  // raw-input listener's.
  p->g10_engine = start_if_present<ButtonMappingEngine>(
      starters.start_button_mapping_engine, EngineStart{.send_input = p->send_input,
                                                        .runner = make_input_action_runner(p->send_input, open_app_launcher()),
                                                        .voice_usage = p->voice_usage,
                                                        .status = std::make_shared<RawInputStatusCell>(),
                                                        .xiaomi = false});
  // This is the only component that is never null: without a body it is a placeholder with no
  // thread.
  p->voice_key_suppressor = start_voice_key_suppressor(starters.voice_key_suppressor_body);
  p->key_gate = start_if_present<KeyGate>(starters.start_key_gate);
  p->connection_pool = start_if_present<ConnectionPool>(
      starters.create_connection_pool, PoolStart{.audio = p->audio,
                                                  .voice_usage = p->voice_usage,
                                                  .send_input = p->send_input,
                                                  .voice_hold_hotkey = p->voice_hold_hotkey});
  // The listener starts after the Xiaomi engine, because it receives that engine (possibly null)
  // along with the shared status cell.
  p->raw_input = start_if_present<RawInputListener>(starters.create_raw_input_listener, p->raw_input_status,
                                                    p->xiaomi_engine);
  if (p->connection_pool) {
    // The callback keeps the pool alive for the rest of the process, as the slot does.
    install_platform_event_callback([pool = p->connection_pool] { pool->wake_all(); });
  }
  // The manual-stop flag always exists and starts out false.
  p->raw_input_manual_stop = std::make_shared<std::atomic<bool>>(false);
  // The same starter is called twice, giving two separate controllers: the enhanced-keys helper
  // first, then the G10 helper.
  p->enhanced_keys_helper = start_if_present<KeyHelperController>(starters.new_helper_controller);
  p->g10_keys_helper = start_if_present<KeyHelperController>(starters.new_helper_controller);
  return p;
}

std::shared_ptr<WindowsPlatform> start_windows_platform() {
  return start_windows_platform(this_build_platform_starters());
}

// Both only pass through to the model's voice-session hooks.
bool voice_start_hook() { return model::run_voice_session_start_hook(); }
void voice_stop_hook() { model::run_voice_session_end_hook(); }

}  // namespace quelto::windows
