/*
 * Gives the profile tests a platform whose state the test sets through setters and reads back
 * through recorders. The overridden entries answer from that state, and every member takes the
 * same mutex. Setters such as install change an engine's set silently. update_button_mappings and
 * apply_scene_for_model record each call before changing an engine. Actions only log and count, or
 * fail with a chosen error.
 */
#pragma once
// A platform for the profile tests: two mapping engines (Xiaomi and G10) that keep their
// installed sets and run scene commit checks as the real engines do, a connection, held
// buttons and helper states the test chooses, and recorded action calls.

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/not_started_platform.h"

namespace quelto::app::profiles::profile_fakes {

namespace model = quelto::model;

// Entries not overridden here come from NotStartedPlatform.
class ProfileFakePlatform : public NotStartedPlatform {
 public:
  // One recorded update_button_mappings call: the model and a copy of the set it received.
  struct Update {
    model::RemoteModel model;
    model::ButtonMappings mappings;
  };

  // The base gets a log sink that discards every line.
  ProfileFakePlatform() : NotStartedPlatform([](std::string) {}) {}

  // --- what the test chooses ---
  void set_connection(model::RemoteModel m, model::ConnectionPhase phase, std::uint64_t generation = 1,
                      std::optional<std::uint8_t> battery = std::nullopt) {
    std::lock_guard lock(m_);
    connection_.remote_model = m;
    connection_.phase = phase;
    connection_.generation = generation;
    connection_.battery_level = battery;
  }
  void set_held(std::vector<model::RemoteButton> held) {
    std::lock_guard lock(m_);
    held_ = std::move(held);
  }
  void set_connected_models(std::set<model::RemoteModel> models) {
    std::lock_guard lock(m_);
    connected_ = std::move(models);
  }
  // The engine's own refusal (say, a gesture still being recognised); none: it accepts.
  void refuse_scenes(std::optional<std::string> text) {
    std::lock_guard lock(m_);
    refusal_ = std::move(text);
  }
  // Runs inside every scene request before the commit check (on the "engine's" thread).
  void before_commit(std::function<void()> hook) {
    std::lock_guard lock(m_);
    before_commit_ = std::move(hook);
  }
  void set_enhanced_phase(std::string phase) {
    std::lock_guard lock(m_);
    enhanced_.phase = std::move(phase);
  }
  void set_g10_helper_running(bool running) {
    std::lock_guard lock(m_);
    g10_.running = running;
  }
  // Replaces an engine's set directly, without recording an update, for tests that need a starting
  // state.
  void install(model::RemoteModel m, model::ButtonMappings mappings) {
    std::lock_guard lock(m_);
    engine(m) = std::move(mappings);
  }
  void fail_actions(std::optional<model::PlatformError> e) {
    std::lock_guard lock(m_);
    action_error_ = std::move(e);
  }

  // --- what the code under test did ---
  std::vector<Update> updates() const {
    std::lock_guard lock(m_);
    return updates_;
  }
  std::vector<model::RemoteModel> scene_requests() const {
    std::lock_guard lock(m_);
    return scene_requests_;
  }
  model::ButtonMappings engine_set(model::RemoteModel m) const {
    std::lock_guard lock(m_);
    // Any model other than g10 reads the Xiaomi engine.
    return m == model::RemoteModel::g10 ? g10_engine_ : xiaomi_engine_;
  }
  std::vector<std::string> actions() const {
    std::lock_guard lock(m_);
    return actions_;
  }

  // --- the entries ---
  model::ConnectionSnapshot connection_snapshot() const override {
    std::lock_guard lock(m_);
    return connection_;
  }
  model::RawInputStatus raw_input_snapshot() const override {
    std::lock_guard lock(m_);
    model::RawInputStatus s;
    s.active_buttons = held_;
    return s;
  }
  bool model_connected(model::RemoteModel m) const override {
    std::lock_guard lock(m_);
    return connected_.contains(m);
  }
  model::KeyHelperStatus enhanced_helper_status() const override {
    std::lock_guard lock(m_);
    return enhanced_;
  }
  model::KeyHelperStatus g10_helper_status() const override {
    std::lock_guard lock(m_);
    return g10_;
  }
  void update_button_mappings(model::RemoteModel m, model::ButtonMappings mappings) override {
    std::lock_guard lock(m_);
    // A copy is recorded before the set moves into the engine.
    updates_.push_back({m, mappings});
    engine(m) = std::move(mappings);
  }
  MessageResult<void> apply_scene_for_model(model::RemoteModel m, model::ButtonMappings mappings,
                                            SceneCompletion completion) override {
    // The hook is copied under the lock, and the lock is released before the hook and the
    // completion run, so both may call back into this platform without deadlock.
    std::function<void()> hook;
    {
      std::lock_guard lock(m_);
      // The request is recorded even when it is refused.
      scene_requests_.push_back(m);
      // A refusal returns before the hook and the completion, so neither runs and the engine keeps
      // its set.
      if (refusal_) return base::fail(*refusal_);
      hook = before_commit_;
    }
    if (hook) hook();
    // The engine set changes only when the completion's commit check succeeds; a failed check is
    // returned unchanged.
    if (auto checked = completion(); !checked) return checked;
    std::lock_guard lock(m_);
    engine(m) = std::move(mappings);
    return {};
  }
  model::ButtonMappings button_mappings() const override {
    std::lock_guard lock(m_);
    // Follows the model of the current connection, not the last model that was updated.
    return connection_.remote_model == model::RemoteModel::g10 ? g10_engine_ : xiaomi_engine_;
  }
  PlatformResult<model::SendInputStatus> shortcut_action(std::vector<model::KeyCode> keys) override {
    std::lock_guard lock(m_);
    // Actions are logged before the chosen failure is returned, so actions() also lists attempts
    // that failed.
    actions_.push_back("shortcut " + std::to_string(keys.size()));
    if (action_error_) return base::fail(*action_error_);
    // Only the shortcut action marks the status as available; each action adds to counters kept
    // across calls, and the running totals are returned.
    status_.available = true;
    status_.submitted_batches += 1;
    // Two events are counted per key, so a three-key chord adds 6.
    status_.submitted_events += 2 * keys.size();
    return status_;
  }
  PlatformResult<model::SendInputStatus> scroll_wheel(model::ScrollDirection, std::uint16_t steps) override {
    std::lock_guard lock(m_);
    actions_.push_back("scroll " + std::to_string(steps));
    if (action_error_) return base::fail(*action_error_);
    status_.submitted_batches += 1;
    status_.submitted_events += steps;
    return status_;
  }
  PlatformResult<model::SendInputStatus> perform_mouse_action(model::ButtonAction) override {
    std::lock_guard lock(m_);
    actions_.push_back("mouse");
    if (action_error_) return base::fail(*action_error_);
    status_.submitted_batches += 1;
    status_.submitted_events += 1;
    return status_;
  }
  PlatformResult<void> launch_app_target(std::string target) override {
    std::lock_guard lock(m_);
    actions_.push_back("launch " + target);
    if (action_error_) return base::fail(*action_error_);
    return {};
  }

 private:
  model::ButtonMappings& engine(model::RemoteModel m) {
    return m == model::RemoteModel::g10 ? g10_engine_ : xiaomi_engine_;
  }

  // The mutex is mutable so the const readers can lock it.
  mutable std::mutex m_;
  model::ConnectionSnapshot connection_;
  std::vector<model::RemoteButton> held_;
  std::set<model::RemoteModel> connected_;
  std::optional<std::string> refusal_;
  std::function<void()> before_commit_;
  model::KeyHelperStatus enhanced_;
  model::KeyHelperStatus g10_;
  model::ButtonMappings xiaomi_engine_;
  model::ButtonMappings g10_engine_;
  std::vector<Update> updates_;
  std::vector<model::RemoteModel> scene_requests_;
  std::optional<model::PlatformError> action_error_;
  model::SendInputStatus status_;
  std::vector<std::string> actions_;
};

}  // namespace quelto::app::profiles::profile_fakes
