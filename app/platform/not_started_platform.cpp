/*
 * Implements NotStartedPlatform so that every read reports an empty or default record, and every
 * operation that needs a worker fails with that worker's unavailability error. The mapping sets,
 * voice-hold chord and sinks that the application hands over are kept under the single mutex m_,
 * so later reads reflect them. Mapping reads and writes go through engine_mappings, which picks
 * the G10 set for g10 and the other set for any other model. connection_snapshot always returns a
 * default record, so the active-remote entries use whatever model that record carries.
 * runtime_snapshot builds the same record a running platform gives, from this object's own
 * snapshot methods.
 */
#include "app/platform/not_started_platform.h"

#include <utility>
#include <variant>

#include "base/json/record.h"
#include "quelto-model/debug_text.h"
#include "quelto-model/runtime_snapshot.h"

namespace quelto::app {

using quelto::model::PlatformError;

namespace {

// The voice usage counters a running platform shares with its workers; here they stay 0.
struct VoiceUsage {
  std::uint64_t button_presses = 0;
  std::uint64_t voice_sessions = 0;
  std::uint64_t voice_samples = 0;
};

// Both helper-status entries answer with this record: not running, phase "stopped", zero reports.
quelto::model::KeyHelperStatus stopped_helper() {
  return quelto::model::KeyHelperStatus{.running = false, .phase = "stopped", .detail = "增强按键已关闭", .reports = 0};
}

// Every synthetic-input entry fails with this one SendInput error.
PlatformError send_input_unavailable() {
  return PlatformError::send_input_failed(std::string(kSendInputBackendUnavailable));
}

}  // namespace

// The usage record is allocated once here, so every shared_state call hands out the same record.
NotStartedPlatform::NotStartedPlatform(LogLine log)
    : log_(std::move(log)), shared_state_(std::make_shared<VoiceUsage>()) {}

// Both snapshots rendered here are the default records this class always returns.
std::string NotStartedPlatform::debug_text() const {
  quelto::model::DebugStruct d("NotStartedPlatform");
  d.raw("connection", quelto::model::debug_text(connection_snapshot()));
  d.raw("audio", quelto::model::debug_text(audio_snapshot()));
  return std::move(d).finish();
}

quelto::model::MultiRemoteSnapshot NotStartedPlatform::remote_pool_snapshot() const { return {}; }

// Switching on is refused even with nothing pooled. Switching off needs no check, because no voice
// runs and no remote is pooled.
PlatformResult<void> NotStartedPlatform::set_multi_connection(bool enabled) {
  if (enabled) return base::fail(PlatformError::atvv_protocol("多连接测试仅供内部版本使用"));
  // No remote streams and none is pooled, so leaving multi-connection mode (never on) is allowed.
  return {};
}

// No BLE worker exists, so each connection-changing entry fails with the BLE-worker-unavailable
// error.
PlatformResult<quelto::model::ConnectionSnapshot> NotStartedPlatform::disconnect_pool_device(std::string) {
  return base::fail(PlatformError::ble_worker_unavailable());
}

PlatformResult<void> NotStartedPlatform::set_t1_voice_active(bool) {
  // The active remote is no T1 or Q5 in a connected phase.
  return base::fail(PlatformError::atvv_protocol("请先连接 T1 或 Q5 并等待语音就绪"));
}

std::shared_ptr<void> NotStartedPlatform::shared_state() const { return shared_state_; }

// The lambdas capture this, so each component's part of the record comes from this object's
// idle-state methods.
quelto::model::RuntimeSnapshot NotStartedPlatform::runtime_snapshot() const {
  // The same record the running platform gives; every component reports its idle state.
  const model::RuntimeSnapshotSources sources{
      .connection = [this] { return connection_snapshot(); },
      .audio = [this] { return audio_snapshot(); },
      .raw_input = [this] { return raw_input_snapshot(); },
      .send_input = [this] { return send_input_snapshot(); },
      .button_mapping = [this](quelto::model::RemoteModel model) { return engine_status(model); },
  };
  // The checkpoint flag and log_ are passed along, so the checkpoint logging happens here just as
  // in a running platform.
  return model::take_runtime_snapshot(sources, snapshot_checkpoint_, log_);
}

// The platform-unavailable error is returned rather than an empty list, so callers can tell that
// no scan could run.
PlatformResult<std::vector<quelto::model::PairedRemoteCandidate>> NotStartedPlatform::scan_remotes() {
  return base::fail(PlatformError::platform_unavailable());
}

quelto::model::ConnectionSnapshot NotStartedPlatform::connection_snapshot() const { return quelto::model::ConnectionSnapshot{}; }

PlatformResult<quelto::model::ConnectionSnapshot> NotStartedPlatform::connect_device(std::string) {
  return base::fail(PlatformError::ble_worker_unavailable());
}

PlatformResult<quelto::model::ConnectionSnapshot> NotStartedPlatform::disconnect_remotes() {
  return base::fail(PlatformError::ble_worker_unavailable());
}

// The scheduled-restore line is logged before the refusal, so the attempt still shows in the
// diagnostic log.
PlatformResult<quelto::model::ConnectionSnapshot> NotStartedPlatform::schedule_saved_remote_restore(std::string) {
  log_("remote_restore phase=scheduled source=saved_device");
  return base::fail(PlatformError::ble_worker_unavailable());
}

// No audio worker runs, so listing, selecting and restoring endpoints all fail with the
// WASAPI-worker-unavailable error.
PlatformResult<std::vector<quelto::model::AudioEndpointEntry>> NotStartedPlatform::list_output_endpoints() {
  return base::fail(PlatformError::wasapi_worker_unavailable());
}

PlatformResult<quelto::model::AudioSnapshot> NotStartedPlatform::select_output_endpoint(std::string) {
  return base::fail(PlatformError::wasapi_worker_unavailable());
}

PlatformResult<quelto::model::AudioSnapshot> NotStartedPlatform::restore_output_endpoint(std::string, std::string) {
  return base::fail(PlatformError::wasapi_worker_unavailable());
}

quelto::model::AudioSnapshot NotStartedPlatform::audio_snapshot() const { return quelto::model::AudioSnapshot{}; }

quelto::model::RawInputStatus NotStartedPlatform::raw_input_snapshot() const { return quelto::model::RawInputStatus{}; }

PlatformResult<quelto::model::RawInputStatus> NotStartedPlatform::user_start_raw_input() {
  // No remote is connected, so the rule asks for the listener to start, and there is none.
  return base::fail(PlatformError::raw_input_failed(std::string(kRawInputListenerUnavailable)));
}

PlatformResult<quelto::model::RawInputStatus> NotStartedPlatform::user_stop_raw_input() {
  // A listener that never ran is stopped already.
  return raw_input_snapshot();
}

quelto::model::SendInputStatus NotStartedPlatform::send_input_snapshot() const { return quelto::model::SendInputStatus{}; }

PlatformResult<quelto::model::SendInputStatus> NotStartedPlatform::shortcut_action(std::vector<quelto::model::KeyCode>) {
  return base::fail(send_input_unavailable());
}

PlatformResult<quelto::model::SendInputStatus> NotStartedPlatform::scroll_wheel(quelto::model::ScrollDirection, std::uint16_t) {
  return base::fail(send_input_unavailable());
}

// The action kind is checked first. A non-mouse action gets "unsupported mouse action", while a
// click or a move gets the backend-unavailable error.
PlatformResult<quelto::model::SendInputStatus> NotStartedPlatform::perform_mouse_action(quelto::model::ButtonAction action) {
  if (!std::holds_alternative<quelto::model::MouseClickAction>(action) &&
      !std::holds_alternative<quelto::model::MouseMoveAction>(action)) {
    return base::fail(PlatformError::send_input_failed("unsupported mouse action"));
  }
  return base::fail(send_input_unavailable());
}

// The list is empty rather than a failure, in the same way a failed scan answers.
std::vector<quelto::model::PresetAppEntry> NotStartedPlatform::preset_apps() const { return {}; }

PlatformResult<void> NotStartedPlatform::launch_app_target(std::string) {
  return base::fail(PlatformError::send_input_failed(std::string(kAppLauncherUnavailable)));
}

std::optional<quelto::model::KeyChord> NotStartedPlatform::voice_hold_hotkey() const {
  // The chord is guarded by m_ because it may be set and read from different threads.
  std::lock_guard lock(m_);
  return voice_hold_hotkey_;
}

void NotStartedPlatform::set_voice_hold_hotkey_value(std::optional<quelto::model::KeyChord> chord) {
  std::lock_guard lock(m_);
  voice_hold_hotkey_ = std::move(chord);
}

quelto::model::KeyHelperStatus NotStartedPlatform::enhanced_helper_status() const { return stopped_helper(); }

quelto::model::KeyHelperStatus NotStartedPlatform::g10_helper_status() const { return stopped_helper(); }

// No helper runs, so stopping either helper has nothing to do.
void NotStartedPlatform::stop_g10_keys() {}

MessageResult<quelto::model::KeyHelperStatus> NotStartedPlatform::start_g10_keys(std::string, std::string) {
  // No G10 is connected.
  return base::fail(std::string("请先连接 G10，并启用自定义按键功能"));
}

void NotStartedPlatform::stop_enhanced_keys() {}

// Refused with the key-helper-unavailable text regardless of the paths given.
MessageResult<quelto::model::KeyHelperStatus> NotStartedPlatform::start_enhanced_keys(std::string, std::string) {
  return base::fail(std::string(kKeyHelperUnavailable));
}

MessageResult<void> NotStartedPlatform::apply_scene_for_active_remote(quelto::model::ButtonMappings mappings,
                                                                      SceneCompletion completion) {
  // Delegates with the default connection's model, so it fails exactly as apply_scene_for_model
  // does.
  return apply_scene_for_model(connection_snapshot().remote_model, std::move(mappings), std::move(completion));
}

void NotStartedPlatform::update_button_mappings(quelto::model::RemoteModel model, quelto::model::ButtonMappings mappings) {
  // engine_mappings does not lock, so the lock taken here guards the write to the chosen set.
  std::lock_guard lock(m_);
  engine_mappings(model) = std::move(mappings);
}

MessageResult<void> NotStartedPlatform::apply_scene_for_model(quelto::model::RemoteModel, quelto::model::ButtonMappings,
                                                              SceneCompletion) {
  // No engine thread takes the request; the completion step does not run.
  return base::fail(std::string("按键引擎已停止"));
}

PlatformResult<void> NotStartedPlatform::set_raw_input_enabled(bool enabled) {
  // The listener is stopped: switching it off has nothing to do, and it cannot start here.
  if (!enabled) return {};
  return base::fail(PlatformError::raw_input_failed(std::string(kRawInputListenerUnavailable)));
}

// No remote of any model is ever pooled, so the answer is false for every model.
bool NotStartedPlatform::model_connected(quelto::model::RemoteModel) const { return false; }

quelto::model::ButtonMappings NotStartedPlatform::button_mappings() const {
  // The lock covers only the set read; connection_snapshot takes no lock, so calling it under m_
  // is fine.
  std::lock_guard lock(m_);
  return engine_mappings(connection_snapshot().remote_model);
}

void NotStartedPlatform::update_active_button_mappings(quelto::model::ButtonMappings mappings) {
  // Must not run while holding m_. update_button_mappings locks the non-recursive mutex itself and
  // would deadlock.
  update_button_mappings(connection_snapshot().remote_model, std::move(mappings));
}

quelto::model::KeyGateStatus NotStartedPlatform::button_mapping_snapshot() const {
  return engine_status(connection_snapshot().remote_model);
}

quelto::model::KeyGateStatus NotStartedPlatform::engine_status(quelto::model::RemoteModel model) const {
  // No engine runs: only the installed mapping set's switch is known.
  quelto::model::KeyGateStatus status;
  std::lock_guard lock(m_);
  // Only the enabled switch is copied from the set; every other status field keeps its default.
  status.enabled = engine_mappings(model).enabled;
  return status;
}

void NotStartedPlatform::set_button_action_sink(ButtonEventSink sink) {
  std::lock_guard lock(m_);
  // Sinks are only appended, duplicates included; the count accessors report the totals.
  action_sinks_.push_back(std::move(sink));
}

void NotStartedPlatform::set_button_event_sink(GestureSink sink) {
  std::lock_guard lock(m_);
  gesture_sinks_.push_back(std::move(sink));
}

PlatformResult<void> NotStartedPlatform::shutdown_backend(std::chrono::nanoseconds) {
  // No Q5 mapping, key helper or pooled connection runs: nothing to wait for.
  return {};
}

std::size_t NotStartedPlatform::button_action_sink_count() const {
  std::lock_guard lock(m_);
  return action_sinks_.size();
}

std::size_t NotStartedPlatform::gesture_sink_count() const {
  std::lock_guard lock(m_);
  return gesture_sinks_.size();
}

// Callers must hold m_, because this hands out a reference into the guarded sets without locking.
quelto::model::ButtonMappings& NotStartedPlatform::engine_mappings(quelto::model::RemoteModel model) {
  // For example, g10 selects g10_mappings_, while any other model selects xiaomi_mappings_.
  return model == quelto::model::RemoteModel::g10 ? g10_mappings_ : xiaomi_mappings_;
}

const quelto::model::ButtonMappings& NotStartedPlatform::engine_mappings(quelto::model::RemoteModel model) const {
  return model == quelto::model::RemoteModel::g10 ? g10_mappings_ : xiaomi_mappings_;
}

}  // namespace quelto::app
