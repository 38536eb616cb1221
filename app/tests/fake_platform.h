/*
 * Stands in for the platform in the shell's tests, where the test sets connection, listener,
 * connected-model and failure answers through setters, the code under test calls the overridden
 * entries, and the test reads back what was called through accessors. Every entry outside that set
 * is forwarded unchanged to an inner NotStartedPlatform. One mutex guards all chosen answers and
 * recorded calls, so the test thread, the shell's loop thread and detached workers can use the
 * object at once. Accessors hand back copies taken under that lock, never references into the live
 * containers.
 */
#pragma once
// A platform for the shell's tests: a NotStartedPlatform underneath, with the entries the
// shell drives recorded and their answers chosen by the test.

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/not_started_platform.h"

namespace quelto::app::testing {

namespace model = quelto::model;

class FakePlatform final : public PlatformBackend {
 public:
  // One update_button_mappings call: the model and mappings it received, kept in call order in
  // updates_.
  struct MappingsUpdate {
    model::RemoteModel model;
    model::ButtonMappings mappings;
  };

  // --- what the test chooses ---
  void set_connection(model::ConnectionSnapshot s) {
    // connection_snapshot returns this value until it is set again; before any call it is a
    // default-constructed snapshot.
    with_lock([&] { connection_ = std::move(s); });
  }
  void set_listener_phase(model::RawInputPhase p) {
    // Only the phase of raw_input_snapshot is chosen; every other field of the status stays at its
    // default.
    with_lock([&] { listener_ = p; });
  }
  void set_connected_models(std::set<model::RemoteModel> models) {
    // Replaces the whole set; model_connected is true only for members, so the empty default
    // answers false for every model.
    with_lock([&] { connected_ = std::move(models); });
  }
  // While set, each restore_output_endpoint fails with this error; passing nullopt makes later
  // calls succeed again with an empty AudioSnapshot.
  void fail_endpoint_restore(std::optional<model::PlatformError> e) {
    with_lock([&] { endpoint_error_ = std::move(e); });
  }
  // Same rule for schedule_saved_remote_restore, which otherwise answers with an empty
  // ConnectionSnapshot.
  void fail_remote_restore(std::optional<model::PlatformError> e) {
    with_lock([&] { remote_error_ = std::move(e); });
  }
  // Same rule for shutdown_backend, which otherwise succeeds.
  void fail_shutdown(std::optional<model::PlatformError> e) {
    with_lock([&] { shutdown_error_ = std::move(e); });
  }

  // --- what the shell did ---
  std::vector<MappingsUpdate> mapping_updates() const { return locked(updates_); }
  // The id and name of every restore attempt in call order, failed attempts included.
  std::vector<std::pair<std::string, std::string>> endpoint_restores() const { return locked(endpoint_restores_); }
  std::vector<std::string> remote_restores() const { return locked(remote_restores_); }
  // One entry per set_voice_hold_hotkey_value call; a call without a chord appears as nullopt.
  std::vector<std::optional<model::KeyChord>> hotkeys_set() const { return locked(hotkeys_); }
  std::vector<bool> raw_input_requests() const { return locked(raw_input_requests_); }
  std::vector<std::chrono::nanoseconds> shutdown_limits() const { return locked(shutdown_limits_); }

  // --- the entries the shell drives ---
  model::ConnectionSnapshot connection_snapshot() const override { return locked(connection_); }
  // Built fresh on each call, so a phase changed by set_listener_phase shows on the next snapshot.
  model::RawInputStatus raw_input_snapshot() const override {
    model::RawInputStatus s;
    s.phase = locked(listener_);
    return s;
  }
  bool model_connected(model::RemoteModel m) const override {
    // Locks directly rather than through locked, since it needs a lookup in the set and not a copy
    // of it.
    std::lock_guard lock(m_);
    return connected_.contains(m);
  }
  PlatformResult<void> set_raw_input_enabled(bool enabled) override {
    // Records the request and always succeeds; the listener phase does not change with it.
    with_lock([&] { raw_input_requests_.push_back(enabled); });
    return {};
  }
  void update_button_mappings(model::RemoteModel m, model::ButtonMappings mappings) override {
    with_lock([&] { updates_.push_back({m, std::move(mappings)}); });
  }
  PlatformResult<model::AudioSnapshot> restore_output_endpoint(std::string id, std::string name) override {
    std::lock_guard lock(m_);
    // Recorded before the error check, so a test can see the attempt even when it was made to
    // fail.
    endpoint_restores_.emplace_back(std::move(id), std::move(name));
    if (endpoint_error_) return base::fail(*endpoint_error_);
    return model::AudioSnapshot{};
  }
  PlatformResult<model::ConnectionSnapshot> schedule_saved_remote_restore(std::string id) override {
    std::lock_guard lock(m_);
    // Also recorded before the error check, as in restore_output_endpoint.
    remote_restores_.push_back(std::move(id));
    if (remote_error_) return base::fail(*remote_error_);
    return model::ConnectionSnapshot{};
  }
  void set_voice_hold_hotkey_value(std::optional<model::KeyChord> chord) override {
    with_lock([&] { hotkeys_.push_back(std::move(chord)); });
  }
  PlatformResult<void> shutdown_backend(std::chrono::nanoseconds limit) override {
    std::lock_guard lock(m_);
    // The time limit is recorded first; with shutdown_error_ set the call fails but still appears
    // in shutdown_limits.
    shutdown_limits_.push_back(limit);
    if (shutdown_error_) return base::fail(*shutdown_error_);
    return {};
  }

  // --- everything else as a platform that never started ---
  std::string debug_text() const override { return inner_.debug_text(); }
  quelto::model::MultiRemoteSnapshot remote_pool_snapshot() const override { return inner_.remote_pool_snapshot(); }
  PlatformResult<void> set_multi_connection(bool e) override { return inner_.set_multi_connection(e); }
  PlatformResult<model::ConnectionSnapshot> disconnect_pool_device(std::string id) override {
    return inner_.disconnect_pool_device(std::move(id));
  }
  PlatformResult<void> set_t1_voice_active(bool a) override { return inner_.set_t1_voice_active(a); }
  std::shared_ptr<void> shared_state() const override { return inner_.shared_state(); }
  model::RuntimeSnapshot runtime_snapshot() const override { return inner_.runtime_snapshot(); }
  PlatformResult<std::vector<model::PairedRemoteCandidate>> scan_remotes() override { return inner_.scan_remotes(); }
  PlatformResult<model::ConnectionSnapshot> connect_device(std::string id) override {
    return inner_.connect_device(std::move(id));
  }
  PlatformResult<model::ConnectionSnapshot> disconnect_remotes() override { return inner_.disconnect_remotes(); }
  PlatformResult<std::vector<model::AudioEndpointEntry>> list_output_endpoints() override {
    return inner_.list_output_endpoints();
  }
  PlatformResult<model::AudioSnapshot> select_output_endpoint(std::string id) override {
    return inner_.select_output_endpoint(std::move(id));
  }
  model::AudioSnapshot audio_snapshot() const override { return inner_.audio_snapshot(); }
  PlatformResult<model::RawInputStatus> user_start_raw_input() override { return inner_.user_start_raw_input(); }
  PlatformResult<model::RawInputStatus> user_stop_raw_input() override { return inner_.user_stop_raw_input(); }
  model::SendInputStatus send_input_snapshot() const override { return inner_.send_input_snapshot(); }
  PlatformResult<model::SendInputStatus> shortcut_action(std::vector<model::KeyCode> keys) override {
    return inner_.shortcut_action(std::move(keys));
  }
  PlatformResult<model::SendInputStatus> scroll_wheel(model::ScrollDirection d, std::uint16_t s) override {
    return inner_.scroll_wheel(d, s);
  }
  PlatformResult<model::SendInputStatus> perform_mouse_action(model::ButtonAction a) override {
    return inner_.perform_mouse_action(std::move(a));
  }
  std::vector<model::PresetAppEntry> preset_apps() const override { return inner_.preset_apps(); }
  PlatformResult<void> launch_app_target(std::string t) override { return inner_.launch_app_target(std::move(t)); }
  std::optional<model::KeyChord> voice_hold_hotkey() const override { return inner_.voice_hold_hotkey(); }
  model::KeyHelperStatus enhanced_helper_status() const override { return inner_.enhanced_helper_status(); }
  model::KeyHelperStatus g10_helper_status() const override { return inner_.g10_helper_status(); }
  void stop_g10_keys() override { inner_.stop_g10_keys(); }
  MessageResult<model::KeyHelperStatus> start_g10_keys(std::string i, std::string s) override {
    return inner_.start_g10_keys(std::move(i), std::move(s));
  }
  void stop_enhanced_keys() override { inner_.stop_enhanced_keys(); }
  MessageResult<model::KeyHelperStatus> start_enhanced_keys(std::string i, std::string s) override {
    return inner_.start_enhanced_keys(std::move(i), std::move(s));
  }
  MessageResult<void> apply_scene_for_active_remote(model::ButtonMappings m, SceneCompletion c) override {
    return inner_.apply_scene_for_active_remote(std::move(m), std::move(c));
  }
  MessageResult<void> apply_scene_for_model(model::RemoteModel r, model::ButtonMappings m, SceneCompletion c) override {
    return inner_.apply_scene_for_model(r, std::move(m), std::move(c));
  }
  model::ButtonMappings button_mappings() const override { return inner_.button_mappings(); }
  void update_active_button_mappings(model::ButtonMappings m) override {
    inner_.update_active_button_mappings(std::move(m));
  }
  model::KeyGateStatus button_mapping_snapshot() const override { return inner_.button_mapping_snapshot(); }
  void set_button_action_sink(ButtonEventSink s) override { inner_.set_button_action_sink(std::move(s)); }
  void set_button_event_sink(GestureSink s) override { inner_.set_button_event_sink(std::move(s)); }

 private:
  template <class F>
  void with_lock(F&& f) {
    std::lock_guard lock(m_);
    f();
  }
  template <class T>
  T locked(const T& value) const {
    std::lock_guard lock(m_);
    return value;
  }

  // Built with a callback that ignores every string it receives.
  NotStartedPlatform inner_{[](std::string) {}};
  // Mutable so that const readers such as connection_snapshot and the accessors can lock it.
  mutable std::mutex m_;
  model::ConnectionSnapshot connection_;
  model::RawInputPhase listener_ = model::RawInputPhase::stopped;
  std::set<model::RemoteModel> connected_;
  std::optional<model::PlatformError> endpoint_error_;
  std::optional<model::PlatformError> remote_error_;
  std::optional<model::PlatformError> shutdown_error_;
  std::vector<MappingsUpdate> updates_;
  std::vector<std::pair<std::string, std::string>> endpoint_restores_;
  std::vector<std::string> remote_restores_;
  std::vector<std::optional<model::KeyChord>> hotkeys_;
  std::vector<bool> raw_input_requests_;
  std::vector<std::chrono::nanoseconds> shutdown_limits_;
};

}  // namespace quelto::app::testing
