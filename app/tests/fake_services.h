/*
 * Stands in for every service the shell's startup calls: one object implements all nine service
 * interfaces, and as_services hands the same shared pointer to each slot of a Services bundle.
 * Each override appends its name, sometimes with its argument, and the calling thread to a list
 * guarded by m_, wakes anyone blocked in wait_for_call, and returns whichever public answer field
 * the test set. Some calls also keep what they were given (hooks, the capture sink, IME windows,
 * relayed and home actions, the busy flag), and tests read these back through accessors that copy
 * them under the same lock. The answer fields themselves are read without any lock.
 */
#pragma once
// Later subsystems as the shell's tests see them: one object behind every service
// interface, recording each call (with the thread it came on) and answering what the test
// chose. Answers are set before the application starts.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/services/not_available.h"
#include "app/services/services.h"
#include "test-support/eventually.h"

namespace quelto::app::testing {

namespace model = quelto::model;
using namespace services;

// Final and shared: as_services copies the one shared_ptr nine times, so every interface slot
// keeps the same object alive and sees the same recorded calls.
class FakeServices final : public SettingsService,
                           public CommandBridge,
                           public PlatformCoreService,
                           public VoiceService,
                           public KeyInputService,
                           public ProfilesService,
                           public InjectionService,
                           public AssistantService,
                           public IntegrationsService {
 public:
  // The thread id lets call_names keep only the calls made on one thread, such as setup's own,
  // apart from those made by threads setup spawned.
  struct Call {
    std::string name;
    std::thread::id thread;
  };

  // start_windows_platform hands back exactly this pointer, so a test can compare the
  // application's stored platform with its own.
  explicit FakeServices(std::shared_ptr<PlatformBackend> platform) : platform_(std::move(platform)) {}

  // The nine copies go to the Services fields in the order of its aggregate initialisation, one
  // per interface the class derives from.
  static Services as_services(const std::shared_ptr<FakeServices>& f) { return Services{f, f, f, f, f, f, f, f, f}; }

  // --- answers ---
  base::Expected<void, settings::FeatureModulesLoadError> feature_modules_result;
  // Returned whole by current_feature_modules; turning on vox3 here is what makes setup start the
  // vox3 guard.
  model::Modules modules;
  MessageResult<model::AppSettings> settings_result = model::AppSettings{};
  MessageResult<void> launch_at_login_result;
  MessageResult<std::optional<model::KeyChord>> voice_hold_result = std::optional<model::KeyChord>{};
  // The default is an empty mapping set, and its summary text reappears in the startup log as
  // "enabled=true button_count=0".
  MessageResult<LoadedButtonMappings> mappings_result = LoadedButtonMappings{{}, "enabled=true button_count=0"};
  // With "rc001" as the default, setup's expected order asks for active_scene_mappings(rc001)
  // before g10.
  MessageResult<std::string> active_model_result = std::string("rc001");
  // Keyed by the exact model id string, with no case folding; an id that is absent gets a failure
  // answer, not empty mappings.
  std::map<std::string, model::ButtonMappings> scene_mappings;  // by model id; missing: fails
  bool q5_store_ok = true;
  bool q5_apply_ok = true;
  // Only switching capture on consults this; switching it off always reports success.
  bool capture_hook_ready = false;  // whether shortcut capture can be switched on
  // Left default-constructed, this lets the default setup run pass; the fatal tests put an OS
  // error or a not-available error here instead.
  base::Result<void> alarm_thread_result;
  MessageResult<void> official_binding_result;
  MessageResult<void> capsule_owner_result;
  MessageResult<void> vox3_guard_result;
  MessageResult<void> stop_vox3_result;
  MessageResult<void> stop_assistant_result;
  // notify_remote_voice returns this value; the lifecycle tests show that only the exact text
  // "typing" leads to the chord being pressed.
  std::optional<std::string> listen_mode = std::string("typing");
  bool assistant_powered = false;
  MessageResult<void> home_action_result;
  // Runs inside stop_vox3_helper (a test holds the shutdown there).
  std::function<void()> during_stop_vox3;

  // --- what happened ---
  std::vector<Call> calls() const {
    // Returns a copy taken under the lock, so callers such as call_names and called can walk it
    // without holding m_ while other threads keep recording.
    std::lock_guard lock(m_);
    return calls_;
  }
  // With no thread given, every recorded name is kept; otherwise only calls from that thread, in
  // the order they were recorded.
  std::vector<std::string> call_names(std::optional<std::thread::id> only_on = std::nullopt) const {
    std::vector<std::string> names;
    for (const auto& c : calls()) {
      if (!only_on || c.thread == *only_on) names.push_back(c.name);
    }
    return names;
  }
  bool called(const std::string& name) const {
    for (const auto& c : calls()) {
      if (c.name == name) return true;
    }
    return false;
  }
  // Waits (real time, bounded) until `name` has been called.
  bool wait_for_call(const std::string& name) {
    // A unique_lock is needed because the condition variable unlocks and relocks it. The predicate
    // rescans calls_ under the lock after each wake-up, and the call returns false once kPatience
    // passes without a match.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, quelto::testing::kPatience, [&] {
      for (const auto& c : calls_) {
        if (c.name == name) return true;
      }
      return false;
    });
  }
  std::vector<bool> remote_voice_notifications() const {
    std::lock_guard lock(m_);
    return notifications_;
  }
  std::vector<std::string> home_actions() const {
    std::lock_guard lock(m_);
    return home_actions_;
  }
  std::vector<std::string> relayed_actions() const {
    std::lock_guard lock(m_);
    return relayed_;
  }
  // Hands back the busy flag from the latest home_action call, sharing ownership with it, or null
  // if home_action was never called.
  std::shared_ptr<std::atomic<bool>> last_busy_flag() const {
    std::lock_guard lock(m_);
    return busy_;
  }
  std::optional<ShortcutCaptureSink> capture_sink() const {
    std::lock_guard lock(m_);
    return sink_;
  }
  std::vector<winport::WindowHandle> ime_capture_windows() const {
    std::lock_guard lock(m_);
    return ime_windows_;
  }

  // --- SettingsService ---
  base::Expected<void, settings::FeatureModulesLoadError> load_feature_modules(const std::filesystem::path&,
                                                                              bool standalone) override {
    // The suffix makes standalone and non-standalone loads show up as different names, so an order
    // check can tell them apart.
    record("load_feature_modules" + std::string(standalone ? "(standalone)" : ""));
    return feature_modules_result;
  }
  model::Modules current_feature_modules() override {
    record("current_feature_modules");
    return modules;
  }
  MessageResult<void> migrate_standalone_legacy_config(const std::filesystem::path&) override {
    record("migrate_standalone_legacy_config");
    return {};
  }
  settings::SettingsStore open_settings_store(const std::filesystem::path& path) override {
    record("open_settings_store");
    // Opens a real store at the given path instead of faking one, which is why tests can check the
    // stored path's file name.
    return settings::open_settings_store(path);
  }
  MessageResult<model::AppSettings> load_settings_locked(const settings::SettingsStore&) override {
    record("load_settings_locked");
    return settings_result;
  }
  MessageResult<void> apply_launch_at_login_registry(bool enabled) override {
    // The flag is part of the recorded name, so a test can check which value setup pushed, for
    // example false after a failed settings load.
    record(std::string("apply_launch_at_login_registry(") + (enabled ? "true" : "false") + ")");
    return launch_at_login_result;
  }
  MessageResult<std::optional<model::KeyChord>> load_voice_hold_hotkey(const settings::SettingsStore&) override {
    record("load_voice_hold_hotkey");
    return voice_hold_result;
  }

  // --- CommandBridge ---
  void dispatch(const AppHandle&, shell::Invocation call) override {
    record("dispatch:" + call.command);
    // Answers each dispatched invocation right away with the JSON text null, so no caller is left
    // waiting for a reply.
    call.reply.ok("null");
  }

  // --- PlatformCoreService ---
  std::shared_ptr<PlatformBackend> start_windows_platform() override {
    record("start_windows_platform");
    return platform_;
  }
  MessageResult<void> prepare_radio_recovery() override {
    record("prepare_radio_recovery");
    return {};
  }
  void register_connection_listener(std::shared_ptr<const model::VoiceSessionStartHook> hook) override {
    // record takes m_ on its own and releases it before returning, so it must come before the lock
    // below; std::mutex is not recursive, and taking it twice on one thread would deadlock.
    record("register_connection_listener");
    std::lock_guard lock(m_);
    start_hook_ = std::move(hook);
  }
  void register_audio_listener(std::shared_ptr<const model::VoiceSessionEndHook> hook) override {
    record("register_audio_listener");
    std::lock_guard lock(m_);
    end_hook_ = std::move(hook);
  }
  // Lets a test pass the stored hook on to another service's registration, as the voice-session
  // hook test does with the real platform-core service.
  std::shared_ptr<const model::VoiceSessionStartHook> start_hook() const {
    std::lock_guard lock(m_);
    return start_hook_;
  }
  std::shared_ptr<const model::VoiceSessionEndHook> end_hook() const {
    std::lock_guard lock(m_);
    return end_hook_;
  }

  // --- VoiceService ---
  MessageResult<void> start_local_voice(const AppHandle&) override {
    record("start_local_voice");
    return {};
  }
  MessageResult<base::json::Value> local_voice_shutdown_status() override {
    record("local_voice_shutdown_status");
    return base::json::Value();
  }
  void spawn_voice_session_thread(const AssistantService&) override { record("spawn_voice_session_thread"); }

  // --- KeyInputService ---
  std::optional<int> enhanced_keys_helper_mode(std::span<const std::string>) override { return std::nullopt; }
  MessageResult<void> restore_enhanced_keys_at_launch(const AppHandle&) override {
    record("restore_enhanced_keys_at_launch");
    return {};
  }
  // The sink is stored, replacing any earlier one, so a test can later take it through
  // capture_sink and feed key edges into it.
  MessageResult<void> set_shortcut_capture_sink(ShortcutCaptureSink sink) override {
    record("set_shortcut_capture_sink");
    std::lock_guard lock(m_);
    sink_ = std::move(sink);
    return {};
  }
  bool set_shortcut_capture_active(bool active) override {
    record(active ? "set_shortcut_capture_active(true)" : "set_shortcut_capture_active(false)");
    // Switching off always succeeds. Switching on succeeds only when capture_hook_ready is true:
    // with its default false, set_shortcut_capture_active(true) returns false.
    return !active || capture_hook_ready;
  }

  // --- ProfilesService ---
  MessageResult<LoadedButtonMappings> load_button_mappings_for_model(const settings::SettingsStore&) override {
    record("load_button_mappings_for_model");
    return mappings_result;
  }
  MessageResult<std::string> lookup_active_scene(const std::filesystem::path&) override {
    record("lookup_active_scene");
    return active_model_result;
  }
  MessageResult<model::ButtonMappings> active_scene_mappings(const std::filesystem::path&,
                                                             std::string_view model_id) override {
    record("active_scene_mappings(" + std::string(model_id) + ")");
    auto it = scene_mappings.find(std::string(model_id));
    // The same failure text is used for every missing model id, and the mappings test reuses it
    // when the profile store cannot be read.
    if (it == scene_mappings.end()) return base::fail(std::string("场景存储繁忙"));
    return it->second;
  }
  MessageResult<std::shared_ptr<const Q5KeyBindings>> load_q5_store(const settings::SettingsStore&) override {
    record("load_q5_store");
    if (!q5_store_ok) return base::fail(std::string("q5 store unreadable"));
    // Each successful call returns a new empty set of bindings; no set is shared between calls.
    return std::shared_ptr<const Q5KeyBindings>(std::make_shared<Q5KeyBindings>());
  }
  MessageResult<void> register_button_event_listeners(const std::shared_ptr<PlatformBackend>&,
                                                      const AppHandle&) override {
    record("register_button_event_listeners");
    return {};
  }
  MessageResult<void> spawn_scene_foreground_thread(const AppHandle&) override {
    record("spawn_scene_foreground_thread");
    return {};
  }
  void forward_shortcut_capture_edges(const AppHandle&, base::Receiver<CapturedKeyEdge>) override {
    // The receiver parameter is not kept, so it is destroyed when this call returns.
    record("forward_shortcut_capture_edges");
  }
  void button_map_request_loop(const AppHandle&, std::shared_ptr<PlatformBackend>, settings::SettingsStore,
                               const base::StopToken&) override {
    // Returns as soon as it has been recorded; no request loop actually runs.
    record("button_map_request_loop");
  }

  // --- InjectionService ---
  MessageResult<void> apply_button_bindings(std::shared_ptr<const Q5KeyBindings>) override {
    record("apply_button_bindings");
    // Recorded before the check, so a failing apply still shows up in the call list.
    if (!q5_apply_ok) return base::fail(std::string("bindings invalid"));
    return {};
  }
  MessageResult<void> set_ime_capture_window(winport::WindowHandle handle) override {
    record("set_ime_capture_window");
    std::lock_guard lock(m_);
    // Every handle is appended, in call order and with duplicates kept.
    ime_windows_.push_back(handle);
    return {};
  }

  // --- AssistantService ---
  MessageResult<void> load_assistant_power() override {
    record("load_assistant_power");
    return {};
  }
  MessageResult<void> record_capsule_owner(const AppHandle&) override {
    record("record_capsule_owner");
    return capsule_owner_result;
  }
  MessageResult<void> start_assistant_autostart(const AppHandle&, const base::StopToken&) override {
    record("start_assistant_autostart");
    return {};
  }
  void assistant_supervisor_loop(const AppHandle& app, const base::StopToken& stop) override {
    // When supervisor_runs_until_stopped is false, this returns straight after recording.
    record("assistant_supervisor_loop");
    // Asleep on the app's clock between its looks until the stop, as the real one is.
    while (supervisor_runs_until_stopped && stop.sleep_for(app.env().clock_ref(), std::chrono::seconds(20))) {
    }
  }
  // Atomic because the supervisor thread reads it while the test thread may have written it.
  std::atomic<bool> supervisor_runs_until_stopped{false};
  void relay_assistant_work_action(const AppHandle&, std::string action) override {
    record("relay_assistant_work_action");
    std::lock_guard lock(m_);
    relayed_.push_back(std::move(action));
  }
  void mark_assistant_exiting() override {
    record("mark_assistant_exiting");
    // exiting_ is atomic and is written without m_; assistant_exiting reads it the same way.
    exiting_ = true;
  }
  bool assistant_exiting() const override { return exiting_; }
  MessageResult<void> stop_assistant_process() override {
    record("stop_assistant_process");
    return stop_assistant_result;
  }
  std::optional<std::string> notify_remote_voice(bool active) override {
    // Stores the active flag in call order, so a session that starts and then ends leaves true
    // then false, and returns listen_mode.
    record("notify_remote_voice");
    std::lock_guard lock(m_);
    notifications_.push_back(active);
    return listen_mode;
  }
  bool assistant_power_on() const override { return assistant_powered; }

  // --- IntegrationsService ---
  std::optional<int> location_helper_mode(std::span<const std::string>) override { return std::nullopt; }
  MessageResult<void> start_restore_mcp_bridge() override {
    record("start_restore_mcp_bridge");
    return {};
  }
  MessageResult<void> official_binding_startup(const AppHandle&) override {
    record("official_binding_startup");
    return official_binding_result;
  }
  MessageResult<void> start_vox3_guard(const AppHandle&) override {
    record("start_vox3_guard");
    return vox3_guard_result;
  }
  MessageResult<void> stop_vox3_helper() override {
    record("stop_vox3_helper");
    // The hook runs after the call is recorded, so a test that waits for this name is released
    // even while the hook is still holding the shutdown.
    if (during_stop_vox3) during_stop_vox3();
    return stop_vox3_result;
  }
  base::Result<void> spawn_alarm_confirmation_thread(const AppHandle&) override {
    record("spawn_alarm_confirmation_thread");
    return alarm_thread_result;
  }
  MessageResult<void> home_action(const AppHandle&, std::string_view action,
                                  const std::shared_ptr<std::atomic<bool>>& busy) override {
    record("home_action");
    std::lock_guard lock(m_);
    // The action text and the busy pointer are both taken under one lock; busy_ only ever holds
    // the latest pointer.
    home_actions_.emplace_back(action);
    busy_ = busy;
    return home_action_result;
  }

 private:
  // The name is moved into the list. notify_all runs after the lock is released, so a woken waiter
  // can take m_ at once to check its predicate.
  void record(std::string name) {
    {
      std::lock_guard lock(m_);
      calls_.push_back({std::move(name), std::this_thread::get_id()});
    }
    cv_.notify_all();
  }

  std::shared_ptr<PlatformBackend> platform_;
  // Mutable so that const accessors can lock it. It guards every recorded list and stored hook,
  // but not the public answer fields or exiting_.
  mutable std::mutex m_;
  // Paired with m_ and signalled on each record call; wait_for_call is its only waiter here.
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::atomic<bool> exiting_{false};
  std::vector<bool> notifications_;
  std::vector<std::string> home_actions_;
  std::vector<std::string> relayed_;
  std::shared_ptr<std::atomic<bool>> busy_;
  std::optional<ShortcutCaptureSink> sink_;
  std::vector<winport::WindowHandle> ime_windows_;
  std::shared_ptr<const model::VoiceSessionStartHook> start_hook_;
  std::shared_ptr<const model::VoiceSessionEndHook> end_hook_;
};

}  // namespace quelto::app::testing
