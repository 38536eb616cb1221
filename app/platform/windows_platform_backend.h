#pragma once
// The operation set over the platform object: each entry reaches the component that serves
// it. A component this build does not have yet answers as a component that is not running
// (the answers of NotStartedPlatform), so nothing pretends to have worked; stopping one
// that is absent or not running succeeds with its status, so connects and disconnects do
// not fail for it.
//
// Engine choice: an entry that works on a model's button-mapping engine uses the G10
// engine for g10 and the Xiaomi engine for every other model, unknown included; "the
// active remote's engine" is the engine of the model in the active connection's snapshot.
// In single-remote mode at most one elevated key helper runs: starting either stops the
// other, and a connect stops both before the remote is connected.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/not_started_platform.h"
#include "app/platform/platform_backend.h"
#include "quelto-windows/platform/windows_platform.h"

namespace quelto::app {

// The one model this edition connects; other models are refused in the protocol form.
inline constexpr std::string_view kOnlyRc001Message = "当前公测版仅支持小米 RC001";
inline constexpr std::string_view kG10NotReadyMessage = "请先连接 G10，并启用自定义按键功能";

// How the operation set reaches the remote scan and the model resolution of the platform
// core. Empty members: the platform core's own, on the process-wide world and clock.
struct RemoteLinkSteps {
  std::function<PlatformResult<std::vector<quelto::model::PairedRemoteCandidate>>()> scan_remotes;
  std::function<PlatformResult<quelto::model::RemoteModel>(const std::string& device_id)> resolve_remote_model;
};

class WindowsPlatformBackend final : public PlatformBackend {
 public:
  using LogLine = NotStartedPlatform::LogLine;

  explicit WindowsPlatformBackend(std::shared_ptr<windows::WindowsPlatform> platform,
                                  LogLine log = base::diag_log_line, RemoteLinkSteps link = {});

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
  MessageResult<std::vector<quelto::model::CustomAppPick>> registered_apps() const override;
  MessageResult<void> open_folder(std::string path) override;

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

  void release_components() override;

 private:
  // The platform object, or null once released. Each entry works on its own reference.
  std::shared_ptr<windows::WindowsPlatform> platform() const;

  // The pool's mode flag, read under the pool's lock; off without a pool.
  static bool multi_remote_mode(const windows::WindowsPlatform& p);
  static bool pool_model_connected(const windows::WindowsPlatform& p, quelto::model::RemoteModel model);
  // An rc001 or an rc003 remote is connected (asked in that order).
  static bool xiaomi_connected(const windows::WindowsPlatform& p);
  // Stops the Q5 takeover and its helper (windows::stop_q5_mapping).
  static void stop_q5_mapping();
  static void stop_helper(const std::shared_ptr<windows::KeyHelperController>& helper);
  // The raw-input listener's start and stop; without a listener, a start fails as
  // unavailable and a stop answers the status (a listener that never ran is stopped).
  static PlatformResult<quelto::model::RawInputStatus> stop_raw_input_listener(const windows::WindowsPlatform& p);
  PlatformResult<quelto::model::RawInputStatus> start_raw_input_listener(const windows::WindowsPlatform& p);
  // After a disconnect: stops what no connected remote needs any more.
  static void stop_unused_key_helpers(const windows::WindowsPlatform& p);

  // The engine of `model` (the G10 engine for g10); null when absent or released.
  std::shared_ptr<windows::ButtonMappingEngine> engine(quelto::model::RemoteModel model) const;
  // The mapping set installed for the engine of `model`, and that engine's status.
  quelto::model::ButtonMappings engine_mappings(quelto::model::RemoteModel model) const;
  quelto::model::KeyGateStatus engine_status(quelto::model::RemoteModel model) const;
  quelto::model::RemoteModel active_model() const { return connection_snapshot().remote_model; }

  const LogLine log_;
  const RemoteLinkSteps link_;
  mutable std::mutex m_;
  std::shared_ptr<windows::WindowsPlatform> platform_;
  // For engines that are absent: the mapping sets handed to them are kept, so reads and the
  // engines' status reflect them.
  mutable std::mutex engines_m_;
  quelto::model::ButtonMappings xiaomi_mappings_;
  quelto::model::ButtonMappings g10_mappings_;
  // What the other absent components answer.
  NotStartedPlatform absent_;
  mutable std::atomic<bool> snapshot_checkpoint_{false};
};

}  // namespace quelto::app
