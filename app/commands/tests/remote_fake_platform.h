/*
 * Stands in for the platform backend in the remote-connection command tests. Each remote-link
 * entry first adds a line to a journal guarded by a mutex. It then answers through its test hook
 * if one is set, and otherwise passes the call to the inner backend. schedule_saved_remote_restore
 * is journaled but has no hook. connection_snapshot and every non-link entry go straight to the
 * inner backend and are not recorded. The hook fields are not under the mutex, so set them only
 * while no other thread is calling an entry.
 */
#pragma once
// A platform for the remote-connection command tests: the link entries answer what the test
// chooses and are written into one journal with their arguments; every other entry goes
// to the platform underneath (a platform that never started unless the test gives one).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/not_started_platform.h"

namespace quelto::app::commands::testing {

namespace model = quelto::model;

class RemoteFakePlatform : public PlatformBackend {
 public:
  using Snapshot = PlatformResult<model::ConnectionSnapshot>;

  // A null inner backend is replaced by a NotStartedPlatform whose text callback ignores what it
  // is given, so inner_ is never null after construction.
  explicit RemoteFakePlatform(std::shared_ptr<PlatformBackend> inner = nullptr)
      : inner_(inner ? std::move(inner) : std::make_shared<NotStartedPlatform>([](std::string) {})) {}

  // --- what the test chooses (empty: the platform underneath answers) ---
  std::function<PlatformResult<std::vector<model::PairedRemoteCandidate>>()> on_scan;
  // Receives the requested flag; the journal line already shows it as "true" or "false".
  std::function<PlatformResult<void>(bool)> on_set_multi;
  // Receives the device id by const reference; the journal line holds its own copy of the id.
  std::function<Snapshot(const std::string&)> on_disconnect_device;
  std::function<Snapshot()> on_disconnect_all;
  std::function<Snapshot(const std::string&)> on_connect;
  // Receives the mappings and completion as lvalues, so a hook that copies them leaves the
  // fallthrough path untouched.
  std::function<MessageResult<void>(model::RemoteModel, const model::ButtonMappings&, const SceneCompletion&)>
      on_apply_scene;
  // Set this to control the pool snapshot; when it is empty, the inner backend's snapshot is
  // returned after the call is journaled.
  std::function<quelto::model::MultiRemoteSnapshot()> on_pool_snapshot;
  std::function<model::ConnectionSnapshot()> on_connection_snapshot;

  // The entries of the remote link as they were called, e.g. "connect_device e4:aa".
  std::vector<std::string> journal() const {
    std::lock_guard lock(m_);
    return journal_;
  }
  // Declared const so that const overrides such as remote_pool_snapshot can journal; this works
  // because m_ and journal_ are mutable.
  void note(std::string entry) const {
    std::lock_guard lock(m_);
    journal_.push_back(std::move(entry));
  }

  // Journaled before the hook or the inner backend runs, so the line is present even if the answer
  // throws.
  quelto::model::MultiRemoteSnapshot remote_pool_snapshot() const override {
    note("remote_pool_snapshot");
    return on_pool_snapshot ? on_pool_snapshot() : inner_->remote_pool_snapshot();
  }
  PlatformResult<void> set_multi_connection(bool enabled) override {
    note(std::string("set_multi_connection ") + (enabled ? "true" : "false"));
    return on_set_multi ? on_set_multi(enabled) : inner_->set_multi_connection(enabled);
  }
  Snapshot disconnect_pool_device(std::string id) override {
    // The journal string is built before id is moved to the inner backend; reversing the two steps
    // would record an emptied id.
    note("disconnect_pool_device " + id);
    return on_disconnect_device ? on_disconnect_device(id) : inner_->disconnect_pool_device(std::move(id));
  }
  PlatformResult<std::vector<model::PairedRemoteCandidate>> scan_remotes() override {
    note("scan_remotes");
    return on_scan ? on_scan() : inner_->scan_remotes();
  }
  // Not written to the journal, so a test's expected journal never has a line for snapshot reads.
  model::ConnectionSnapshot connection_snapshot() const override {
    return on_connection_snapshot ? on_connection_snapshot() : inner_->connection_snapshot();
  }
  Snapshot connect_device(std::string id) override {
    note("connect_device " + id);
    return on_connect ? on_connect(id) : inner_->connect_device(std::move(id));
  }
  Snapshot disconnect_remotes() override {
    note("disconnect_remotes");
    return on_disconnect_all ? on_disconnect_all() : inner_->disconnect_remotes();
  }
  MessageResult<void> apply_scene_for_model(model::RemoteModel m, model::ButtonMappings mappings,
                                            SceneCompletion completion) override {
    // The model is written as the text from remote_model_text, for example "apply_scene_for_model
    // " followed by that text.
    note("apply_scene_for_model " + model::remote_model_text(m));
    // The hook path passes mappings and completion without moving them; only the inner-backend
    // path below moves them.
    if (on_apply_scene) return on_apply_scene(m, mappings, completion);
    return inner_->apply_scene_for_model(m, std::move(mappings), std::move(completion));
  }

  // --- everything else goes to the platform underneath ---
  std::string debug_text() const override { return inner_->debug_text(); }
  PlatformResult<void> set_t1_voice_active(bool a) override { return inner_->set_t1_voice_active(a); }
  std::shared_ptr<void> shared_state() const override { return inner_->shared_state(); }
  model::RuntimeSnapshot runtime_snapshot() const override { return inner_->runtime_snapshot(); }
  // Journaled like the link entries but always forwarded, because no hook exists for it.
  Snapshot schedule_saved_remote_restore(std::string id) override {
    note("schedule_saved_remote_restore " + id);
    return inner_->schedule_saved_remote_restore(std::move(id));
  }
  PlatformResult<std::vector<model::AudioEndpointEntry>> list_output_endpoints() override {
    return inner_->list_output_endpoints();
  }
  PlatformResult<model::AudioSnapshot> select_output_endpoint(std::string id) override {
    return inner_->select_output_endpoint(std::move(id));
  }
  PlatformResult<model::AudioSnapshot> restore_output_endpoint(std::string id, std::string name) override {
    return inner_->restore_output_endpoint(std::move(id), std::move(name));
  }
  model::AudioSnapshot audio_snapshot() const override { return inner_->audio_snapshot(); }
  model::RawInputStatus raw_input_snapshot() const override { return inner_->raw_input_snapshot(); }
  PlatformResult<model::RawInputStatus> user_start_raw_input() override { return inner_->user_start_raw_input(); }
  PlatformResult<model::RawInputStatus> user_stop_raw_input() override { return inner_->user_stop_raw_input(); }
  model::SendInputStatus send_input_snapshot() const override { return inner_->send_input_snapshot(); }
  PlatformResult<model::SendInputStatus> shortcut_action(std::vector<model::KeyCode> keys) override {
    return inner_->shortcut_action(std::move(keys));
  }
  PlatformResult<model::SendInputStatus> scroll_wheel(model::ScrollDirection d, std::uint16_t s) override {
    return inner_->scroll_wheel(d, s);
  }
  PlatformResult<model::SendInputStatus> perform_mouse_action(model::ButtonAction a) override {
    return inner_->perform_mouse_action(std::move(a));
  }
  std::vector<model::PresetAppEntry> preset_apps() const override { return inner_->preset_apps(); }
  PlatformResult<void> launch_app_target(std::string t) override { return inner_->launch_app_target(std::move(t)); }
  std::optional<model::KeyChord> voice_hold_hotkey() const override { return inner_->voice_hold_hotkey(); }
  void set_voice_hold_hotkey_value(std::optional<model::KeyChord> c) override {
    inner_->set_voice_hold_hotkey_value(std::move(c));
  }
  model::KeyHelperStatus enhanced_helper_status() const override { return inner_->enhanced_helper_status(); }
  model::KeyHelperStatus g10_helper_status() const override { return inner_->g10_helper_status(); }
  void stop_g10_keys() override { inner_->stop_g10_keys(); }
  MessageResult<model::KeyHelperStatus> start_g10_keys(std::string i, std::string s) override {
    return inner_->start_g10_keys(std::move(i), std::move(s));
  }
  void stop_enhanced_keys() override { inner_->stop_enhanced_keys(); }
  MessageResult<model::KeyHelperStatus> start_enhanced_keys(std::string i, std::string s) override {
    return inner_->start_enhanced_keys(std::move(i), std::move(s));
  }
  MessageResult<void> apply_scene_for_active_remote(model::ButtonMappings m, SceneCompletion c) override {
    return inner_->apply_scene_for_active_remote(std::move(m), std::move(c));
  }
  void update_button_mappings(model::RemoteModel r, model::ButtonMappings m) override {
    inner_->update_button_mappings(r, std::move(m));
  }
  PlatformResult<void> set_raw_input_enabled(bool e) override { return inner_->set_raw_input_enabled(e); }
  bool model_connected(model::RemoteModel r) const override { return inner_->model_connected(r); }
  model::ButtonMappings button_mappings() const override { return inner_->button_mappings(); }
  void update_active_button_mappings(model::ButtonMappings m) override {
    inner_->update_active_button_mappings(std::move(m));
  }
  model::KeyGateStatus button_mapping_snapshot() const override { return inner_->button_mapping_snapshot(); }
  void set_button_action_sink(ButtonEventSink s) override { inner_->set_button_action_sink(std::move(s)); }
  void set_button_event_sink(GestureSink s) override { inner_->set_button_event_sink(std::move(s)); }
  // The time limit is passed through unchanged to the inner backend.
  PlatformResult<void> shutdown_backend(std::chrono::nanoseconds limit) override {
    return inner_->shutdown_backend(limit);
  }
  void release_components() override { inner_->release_components(); }

 private:
  // Shared with the test, which can keep its own pointer to the inner backend and inspect it after
  // calls.
  std::shared_ptr<PlatformBackend> inner_;
  // Guards journal_ only; the hook fields above are outside its protection.
  mutable std::mutex m_;
  mutable std::vector<std::string> journal_;
};

}  // namespace quelto::app::commands::testing
