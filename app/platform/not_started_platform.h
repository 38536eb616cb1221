#pragma once
// NotStartedPlatform: the PlatformBackend used while no platform core runs. It reports the
// idle and stopped states as they are (no remote, the audio worker unconfigured, raw input
// stopped, no SendInput backend) and refuses every operation that needs a worker, with the
// failure a missing worker gives. What the application hands to the platform for later
// (mapping sets, the voice-hold chord, event sinks) is kept, so reads reflect it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/platform_backend.h"
#include "base/log.h"

namespace quelto::app {

// Failure texts of the parts that are missing here.
inline constexpr std::string_view kRawInputListenerUnavailable = "raw input listener is unavailable";
inline constexpr std::string_view kSendInputBackendUnavailable = "SendInput backend is unavailable";
inline constexpr std::string_view kAppLauncherUnavailable = "应用启动器尚未就绪";
inline constexpr std::string_view kKeyHelperUnavailable = "增强按键助手尚未就绪";

class NotStartedPlatform : public PlatformBackend {
 public:
  // Where diagnostic lines go: the process's diagnostic log unless a test looks at them.
  using LogLine = std::function<void(std::string)>;

  explicit NotStartedPlatform(LogLine log = base::diag_log_line);

  std::string debug_text() const override;

  quelto::model::MultiRemoteSnapshot remote_pool_snapshot() const override;
  PlatformResult<void> set_multi_connection(bool enabled) override;
  PlatformResult<quelto::model::ConnectionSnapshot> disconnect_pool_device(std::string device_id) override;
  PlatformResult<void> set_t1_voice_active(bool active) override;
  std::shared_ptr<void> shared_state() const override;
  quelto::model::RuntimeSnapshot runtime_snapshot() const override;
  PlatformResult<std::vector<quelto::model::PairedRemoteCandidate>> scan_remotes() override;
  quelto::model::ConnectionSnapshot connection_snapshot() const override;
  PlatformResult<quelto::model::ConnectionSnapshot> connect_device(std::string device_id) override;
  PlatformResult<quelto::model::ConnectionSnapshot> disconnect_remotes() override;
  PlatformResult<quelto::model::ConnectionSnapshot> schedule_saved_remote_restore(std::string device_id) override;

  PlatformResult<std::vector<quelto::model::AudioEndpointEntry>> list_output_endpoints() override;
  PlatformResult<quelto::model::AudioSnapshot> select_output_endpoint(std::string endpoint_id) override;
  PlatformResult<quelto::model::AudioSnapshot> restore_output_endpoint(std::string endpoint_id,
                                                               std::string endpoint_name) override;
  quelto::model::AudioSnapshot audio_snapshot() const override;

  quelto::model::RawInputStatus raw_input_snapshot() const override;
  PlatformResult<quelto::model::RawInputStatus> user_start_raw_input() override;
  PlatformResult<quelto::model::RawInputStatus> user_stop_raw_input() override;

  quelto::model::SendInputStatus send_input_snapshot() const override;
  PlatformResult<quelto::model::SendInputStatus> shortcut_action(std::vector<quelto::model::KeyCode> keys) override;
  PlatformResult<quelto::model::SendInputStatus> scroll_wheel(quelto::model::ScrollDirection direction,
                                                      std::uint16_t steps) override;
  PlatformResult<quelto::model::SendInputStatus> perform_mouse_action(quelto::model::ButtonAction action) override;
  std::vector<quelto::model::PresetAppEntry> preset_apps() const override;
  PlatformResult<void> launch_app_target(std::string target) override;

  std::optional<quelto::model::KeyChord> voice_hold_hotkey() const override;
  void set_voice_hold_hotkey_value(std::optional<quelto::model::KeyChord> chord) override;

  quelto::model::KeyHelperStatus enhanced_helper_status() const override;
  quelto::model::KeyHelperStatus g10_helper_status() const override;
  void stop_g10_keys() override;
  MessageResult<quelto::model::KeyHelperStatus> start_g10_keys(std::string interpreter_path,
                                                       std::string script_path) override;
  void stop_enhanced_keys() override;
  MessageResult<quelto::model::KeyHelperStatus> start_enhanced_keys(std::string interpreter_path,
                                                            std::string script_path) override;

  MessageResult<void> apply_scene_for_active_remote(quelto::model::ButtonMappings mappings,
                                                    SceneCompletion completion) override;
  void update_button_mappings(quelto::model::RemoteModel model, quelto::model::ButtonMappings mappings) override;
  MessageResult<void> apply_scene_for_model(quelto::model::RemoteModel model, quelto::model::ButtonMappings mappings,
                                            SceneCompletion completion) override;
  PlatformResult<void> set_raw_input_enabled(bool enabled) override;
  bool model_connected(quelto::model::RemoteModel model) const override;
  quelto::model::ButtonMappings button_mappings() const override;
  void update_active_button_mappings(quelto::model::ButtonMappings mappings) override;
  quelto::model::KeyGateStatus button_mapping_snapshot() const override;
  void set_button_action_sink(ButtonEventSink sink) override;
  void set_button_event_sink(GestureSink sink) override;

  PlatformResult<void> shutdown_backend(std::chrono::nanoseconds time_limit) override;

  // The status of the engine that serves `model`: no engine runs, only the installed
  // mapping set's switch is known.
  quelto::model::KeyGateStatus engine_status(quelto::model::RemoteModel model) const;

  // How many sinks were registered (nothing here ever calls them).
  std::size_t button_action_sink_count() const;
  std::size_t gesture_sink_count() const;

 private:
  // The mapping set of the engine that serves `model`: G10 or the other one.
  quelto::model::ButtonMappings& engine_mappings(quelto::model::RemoteModel model);
  const quelto::model::ButtonMappings& engine_mappings(quelto::model::RemoteModel model) const;

  const LogLine log_;
  mutable std::mutex m_;
  quelto::model::ButtonMappings xiaomi_mappings_;
  quelto::model::ButtonMappings g10_mappings_;
  std::optional<quelto::model::KeyChord> voice_hold_hotkey_;
  std::vector<ButtonEventSink> action_sinks_;
  std::vector<GestureSink> gesture_sinks_;
  std::shared_ptr<void> shared_state_;
  // The first runtime snapshot of the process leaves checkpoint lines in the log.
  mutable std::atomic<bool> snapshot_checkpoint_{false};
};

}  // namespace quelto::app
