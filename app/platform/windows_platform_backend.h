#pragma once
// The operation set over the platform object: each entry reaches the component that serves
// it. A component this build does not have yet answers as a component that is not running
// (the answers of NotStartedPlatform), so nothing pretends to have worked.

#include <memory>
#include <mutex>

#include "app/platform/not_started_platform.h"
#include "app/platform/platform_backend.h"
#include "quelto-windows/platform/windows_platform.h"

namespace quelto::app {

class WindowsPlatformBackend final : public PlatformBackend {
 public:
  using LogLine = NotStartedPlatform::LogLine;

  explicit WindowsPlatformBackend(std::shared_ptr<windows::WindowsPlatform> platform,
                                  LogLine log = base::diag_log_line);

  std::string debug_text() const override;

  base::json::Value remote_pool_snapshot() const override;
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
  void set_raw_input_enabled(bool enabled) override;
  bool model_connected(quelto::model::RemoteModel model) const override;
  quelto::model::ButtonMappings button_mappings() const override;
  void update_active_button_mappings(quelto::model::ButtonMappings mappings) override;
  quelto::model::KeyGateStatus button_mapping_snapshot() const override;
  void set_button_action_sink(ButtonEventSink sink) override;
  void set_button_event_sink(GestureSink sink) override;

  PlatformResult<void> shutdown_backend(std::chrono::nanoseconds time_limit) override;

  void release_components() override;

 private:
  // The platform object, or null once released. Each entry works on its own reference.
  std::shared_ptr<windows::WindowsPlatform> platform() const;

  const LogLine log_;
  mutable std::mutex m_;
  std::shared_ptr<windows::WindowsPlatform> platform_;
  // What the absent components answer.
  NotStartedPlatform absent_;
  mutable std::atomic<bool> snapshot_checkpoint_{false};
};

}  // namespace quelto::app
