#include "app/platform/windows_platform_backend.h"

#include <utility>

#include "quelto-model/debug_text.h"
#include "quelto-windows/runtime_snapshot.h"

namespace quelto::app {

WindowsPlatformBackend::WindowsPlatformBackend(std::shared_ptr<windows::WindowsPlatform> platform, LogLine log)
    : log_(log), platform_(std::move(platform)), absent_(std::move(log)) {}

std::shared_ptr<windows::WindowsPlatform> WindowsPlatformBackend::platform() const {
  std::lock_guard lock(m_);
  return platform_;
}

void WindowsPlatformBackend::release_components() {
  std::shared_ptr<windows::WindowsPlatform> released;
  {
    std::lock_guard lock(m_);
    released = std::move(platform_);
  }
  // Dropped here, outside the lock: the components stop and join in their order.
  released.reset();
}

std::string WindowsPlatformBackend::debug_text() const {
  if (auto p = platform()) return p->debug_text();
  quelto::model::DebugStruct d("WindowsPlatform");
  d.raw("connection", quelto::model::debug_text(quelto::model::ConnectionSnapshot{}));
  d.raw("audio", quelto::model::debug_text(quelto::model::AudioSnapshot{}));
  return std::move(d).finish();
}

// --- Remote link and connection pool: the pool is not part of this build ---

base::json::Value WindowsPlatformBackend::remote_pool_snapshot() const { return absent_.remote_pool_snapshot(); }

PlatformResult<void> WindowsPlatformBackend::set_multi_connection(bool enabled) {
  return absent_.set_multi_connection(enabled);
}

PlatformResult<quelto::model::ConnectionSnapshot> WindowsPlatformBackend::disconnect_pool_device(std::string device_id) {
  return absent_.disconnect_pool_device(std::move(device_id));
}

PlatformResult<void> WindowsPlatformBackend::set_t1_voice_active(bool active) {
  return absent_.set_t1_voice_active(active);
}

std::shared_ptr<void> WindowsPlatformBackend::shared_state() const {
  if (auto p = platform()) return p->voice_usage;
  return absent_.shared_state();
}

quelto::model::RuntimeSnapshot WindowsPlatformBackend::runtime_snapshot() const {
  const windows::RuntimeSnapshotSources sources{
      .connection = [this] { return connection_snapshot(); },
      .audio = [this] { return audio_snapshot(); },
      .raw_input = [this] { return raw_input_snapshot(); },
      .send_input = [this] { return send_input_snapshot(); },
      .button_mapping = [this](quelto::model::RemoteModel model) { return absent_.engine_status(model); },
  };
  return windows::take_runtime_snapshot(sources, snapshot_checkpoint_, log_);
}

PlatformResult<std::vector<quelto::model::PairedRemoteCandidate>> WindowsPlatformBackend::scan_remotes() {
  return absent_.scan_remotes();
}

quelto::model::ConnectionSnapshot WindowsPlatformBackend::connection_snapshot() const {
  if (auto p = platform()) return p->connection_snapshot();
  return {};
}

PlatformResult<quelto::model::ConnectionSnapshot> WindowsPlatformBackend::connect_device(std::string device_id) {
  return absent_.connect_device(std::move(device_id));
}

PlatformResult<quelto::model::ConnectionSnapshot> WindowsPlatformBackend::disconnect_remotes() {
  return absent_.disconnect_remotes();
}

PlatformResult<quelto::model::ConnectionSnapshot> WindowsPlatformBackend::schedule_saved_remote_restore(
    std::string device_id) {
  return absent_.schedule_saved_remote_restore(std::move(device_id));
}

// --- Audio output: the WASAPI worker ---

PlatformResult<std::vector<quelto::model::AudioEndpointEntry>> WindowsPlatformBackend::list_output_endpoints() {
  auto p = platform();
  if (p && p->audio) return p->audio->wasapi_list_output_endpoints();
  return absent_.list_output_endpoints();
}

PlatformResult<quelto::model::AudioSnapshot> WindowsPlatformBackend::select_output_endpoint(std::string endpoint_id) {
  auto p = platform();
  if (p && p->audio) return p->audio->wasapi_select_output_endpoint(std::move(endpoint_id));
  return absent_.select_output_endpoint(std::move(endpoint_id));
}

PlatformResult<quelto::model::AudioSnapshot> WindowsPlatformBackend::restore_output_endpoint(std::string endpoint_id,
                                                                                             std::string endpoint_name) {
  auto p = platform();
  if (p && p->audio) return p->audio->wasapi_restore_output_endpoint(std::move(endpoint_id), std::move(endpoint_name));
  return absent_.restore_output_endpoint(std::move(endpoint_id), std::move(endpoint_name));
}

quelto::model::AudioSnapshot WindowsPlatformBackend::audio_snapshot() const {
  if (auto p = platform()) return p->audio_snapshot();
  return {};
}

// --- Raw input: the listener is not part of this build; its status cell and the manual
// stop flag are ---

quelto::model::RawInputStatus WindowsPlatformBackend::raw_input_snapshot() const {
  if (auto p = platform()) return p->raw_input_status->get();
  return absent_.raw_input_snapshot();
}

PlatformResult<quelto::model::RawInputStatus> WindowsPlatformBackend::user_start_raw_input() {
  if (auto p = platform()) p->raw_input_manual_stop->exchange(false);
  return absent_.user_start_raw_input();
}

PlatformResult<quelto::model::RawInputStatus> WindowsPlatformBackend::user_stop_raw_input() {
  if (auto p = platform()) {
    p->raw_input_manual_stop->exchange(true);
    // A listener that never ran is stopped already.
    return p->raw_input_status->get();
  }
  return absent_.user_stop_raw_input();
}

void WindowsPlatformBackend::set_raw_input_enabled(bool enabled) {
  auto p = platform();
  if (p && enabled && p->raw_input_manual_stop->load()) return;
  absent_.set_raw_input_enabled(enabled);
}

// --- Synthetic input and applications ---

quelto::model::SendInputStatus WindowsPlatformBackend::send_input_snapshot() const {
  auto p = platform();
  if (p && p->send_input) return p->send_input->status();
  return absent_.send_input_snapshot();
}

PlatformResult<quelto::model::SendInputStatus> WindowsPlatformBackend::shortcut_action(
    std::vector<quelto::model::KeyCode> keys) {
  return absent_.shortcut_action(std::move(keys));
}

PlatformResult<quelto::model::SendInputStatus> WindowsPlatformBackend::scroll_wheel(
    quelto::model::ScrollDirection direction, std::uint16_t steps) {
  return absent_.scroll_wheel(direction, steps);
}

PlatformResult<quelto::model::SendInputStatus> WindowsPlatformBackend::perform_mouse_action(
    quelto::model::ButtonAction action) {
  return absent_.perform_mouse_action(std::move(action));
}

std::vector<quelto::model::PresetAppEntry> WindowsPlatformBackend::preset_apps() const {
  return absent_.preset_apps();
}

PlatformResult<void> WindowsPlatformBackend::launch_app_target(std::string target) {
  return absent_.launch_app_target(std::move(target));
}

// --- Voice-hold chord ---

std::optional<quelto::model::KeyChord> WindowsPlatformBackend::voice_hold_hotkey() const {
  if (auto p = platform()) return p->voice_hold_hotkey->get();
  return absent_.voice_hold_hotkey();
}

void WindowsPlatformBackend::set_voice_hold_hotkey_value(std::optional<quelto::model::KeyChord> chord) {
  if (auto p = platform()) return p->voice_hold_hotkey->set(std::move(chord));
  absent_.set_voice_hold_hotkey_value(std::move(chord));
}

// --- Elevated key helpers ---

quelto::model::KeyHelperStatus WindowsPlatformBackend::enhanced_helper_status() const {
  auto p = platform();
  if (p && p->enhanced_keys_helper) return p->enhanced_keys_helper->status();
  return absent_.enhanced_helper_status();
}

quelto::model::KeyHelperStatus WindowsPlatformBackend::g10_helper_status() const {
  auto p = platform();
  if (p && p->g10_keys_helper) return p->g10_keys_helper->status();
  return absent_.g10_helper_status();
}

void WindowsPlatformBackend::stop_g10_keys() {
  auto p = platform();
  if (p && p->g10_keys_helper) p->g10_keys_helper->stop();
}

MessageResult<quelto::model::KeyHelperStatus> WindowsPlatformBackend::start_g10_keys(std::string interpreter_path,
                                                                                     std::string script_path) {
  return absent_.start_g10_keys(std::move(interpreter_path), std::move(script_path));
}

void WindowsPlatformBackend::stop_enhanced_keys() {
  auto p = platform();
  if (p && p->enhanced_keys_helper) p->enhanced_keys_helper->stop();
}

MessageResult<quelto::model::KeyHelperStatus> WindowsPlatformBackend::start_enhanced_keys(std::string interpreter_path,
                                                                                          std::string script_path) {
  return absent_.start_enhanced_keys(std::move(interpreter_path), std::move(script_path));
}

// --- Button-mapping engines: not part of this build ---

MessageResult<void> WindowsPlatformBackend::apply_scene_for_active_remote(quelto::model::ButtonMappings mappings,
                                                                          SceneCompletion completion) {
  return apply_scene_for_model(connection_snapshot().remote_model, std::move(mappings), std::move(completion));
}

void WindowsPlatformBackend::update_button_mappings(quelto::model::RemoteModel model,
                                                    quelto::model::ButtonMappings mappings) {
  absent_.update_button_mappings(model, std::move(mappings));
}

MessageResult<void> WindowsPlatformBackend::apply_scene_for_model(quelto::model::RemoteModel model,
                                                                  quelto::model::ButtonMappings mappings,
                                                                  SceneCompletion completion) {
  return absent_.apply_scene_for_model(model, std::move(mappings), std::move(completion));
}

bool WindowsPlatformBackend::model_connected(quelto::model::RemoteModel model) const {
  return absent_.model_connected(model);
}

quelto::model::ButtonMappings WindowsPlatformBackend::button_mappings() const { return absent_.button_mappings(); }

void WindowsPlatformBackend::update_active_button_mappings(quelto::model::ButtonMappings mappings) {
  update_button_mappings(connection_snapshot().remote_model, std::move(mappings));
}

quelto::model::KeyGateStatus WindowsPlatformBackend::button_mapping_snapshot() const {
  return absent_.engine_status(connection_snapshot().remote_model);
}

void WindowsPlatformBackend::set_button_action_sink(ButtonEventSink sink) {
  absent_.set_button_action_sink(std::move(sink));
}

void WindowsPlatformBackend::set_button_event_sink(GestureSink sink) { absent_.set_button_event_sink(std::move(sink)); }

PlatformResult<void> WindowsPlatformBackend::shutdown_backend(std::chrono::nanoseconds time_limit) {
  if (auto p = platform()) return p->shutdown_backend(time_limit);
  return {};
}

}  // namespace quelto::app
