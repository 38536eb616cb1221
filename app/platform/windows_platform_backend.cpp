/*
 * Adapts a shared WindowsPlatform (BLE connection pool, WASAPI audio worker, raw-input listener,
 * synthetic input, elevated key helpers and the two button-mapping engines) to the app's platform
 * calls. Each call first copies the platform pointer under m_ through platform() and then works on
 * that copy without the lock. When the platform has been released, or the component a call needs
 * is missing, the call is answered by absent_ instead. Connecting, disconnecting and starting
 * helpers decide which key paths may run: in single-remote mode the other paths are stopped first,
 * and after a disconnect stop_unused_key_helpers stops the paths whose remote is gone. Button
 * mappings live in an engine when one exists; otherwise they are cached in g10_mappings_ and
 * xiaomi_mappings_ under engines_m_.
 */
#include "app/platform/windows_platform_backend.h"

#include <utility>
#include <variant>

#include "base/json/record.h"
#include "quelto-model/debug_text.h"
#include "quelto-model/runtime_snapshot.h"
#include "quelto-windows/apps/app_launcher.h"
#include "quelto-windows/apps/preset_apps.h"
#include "quelto-windows/apps/registered_apps.h"
#include "quelto-windows/ble/model_resolution.h"
#include "quelto-windows/ble/remote_scan.h"
#include "quelto-windows/keys/button_bindings.h"
#include "quelto-windows/keys/q5_mapping.h"

namespace quelto::app {

using quelto::model::PlatformError;
using quelto::model::RemoteModel;

// log_ and absent_ both take the log callback. link_ carries optional overrides for scanning and
// model resolution, and each override is used only when it is set.
WindowsPlatformBackend::WindowsPlatformBackend(std::shared_ptr<windows::WindowsPlatform> platform, LogLine log,
                                               RemoteLinkSteps link)
    : log_(log), link_(std::move(link)), platform_(std::move(platform)), absent_(std::move(log)) {}

// Returning a copy of the shared pointer keeps the platform alive for the caller's whole call,
// even if release_components runs meanwhile. The result is null once the platform has been
// released.
std::shared_ptr<windows::WindowsPlatform> WindowsPlatformBackend::platform() const {
  std::lock_guard lock(m_);
  return platform_;
}

void WindowsPlatformBackend::release_components() {
  // The pointer is moved out under the lock, so any later platform() returns null and every call
  // falls back. If another call still holds a copy, the components are destroyed when that copy is
  // dropped rather than here.
  std::shared_ptr<windows::WindowsPlatform> released;
  {
    std::lock_guard lock(m_);
    released = std::move(platform_);
  }
  // Dropped here, outside the lock: the components stop and join in their order.
  released.reset();
}

// With no pool, this is false, so single-remote rules apply.
bool WindowsPlatformBackend::multi_remote_mode(const windows::WindowsPlatform& p) {
  return p.connection_pool && p.connection_pool->multi_remote_enabled();
}

bool WindowsPlatformBackend::pool_model_connected(const windows::WindowsPlatform& p, RemoteModel model) {
  return p.connection_pool && p.connection_pool->model_connected(model);
}

// A Xiaomi remote counts as connected when either rc001 or rc003 is connected in the pool.
bool WindowsPlatformBackend::xiaomi_connected(const windows::WindowsPlatform& p) {
  return pool_model_connected(p, RemoteModel::rc001) || pool_model_connected(p, RemoteModel::rc003);
}

void WindowsPlatformBackend::stop_q5_mapping() { windows::stop_q5_mapping(); }

void WindowsPlatformBackend::stop_helper(const std::shared_ptr<windows::KeyHelperController>& helper) {
  if (helper) helper->stop();
}

// With no listener object, stopping does nothing and answers with the current value of the status
// cell.
PlatformResult<quelto::model::RawInputStatus> WindowsPlatformBackend::stop_raw_input_listener(
    const windows::WindowsPlatform& p) {
  if (p.raw_input) return p.raw_input->stop_listener();
  return p.raw_input_status->get();
}

// With no listener object, the start is answered by absent_.
PlatformResult<quelto::model::RawInputStatus> WindowsPlatformBackend::start_raw_input_listener(
    const windows::WindowsPlatform& p) {
  if (p.raw_input) return p.raw_input->start_listener();
  return absent_.user_start_raw_input();
}

// Each key path stops only when its own model is gone from the pool. Example: disconnecting a G10
// while an rc001 stays connected stops the G10 helper and the Q5 mapping, but the enhanced helper
// keeps running.
void WindowsPlatformBackend::stop_unused_key_helpers(const windows::WindowsPlatform& p) {
  if (!pool_model_connected(p, RemoteModel::g10)) stop_helper(p.g10_keys_helper);
  if (!xiaomi_connected(p)) stop_helper(p.enhanced_keys_helper);
  if (!pool_model_connected(p, RemoteModel::q5)) stop_q5_mapping();
}

// Every model other than g10 maps to xiaomi_engine, so rc001, rc003, t1 and q5 all share one
// engine. The result is null after release.
std::shared_ptr<windows::ButtonMappingEngine> WindowsPlatformBackend::engine(RemoteModel model) const {
  auto p = platform();
  if (!p) return nullptr;
  return model == RemoteModel::g10 ? p->g10_engine : p->xiaomi_engine;
}

// A live engine's mappings come first. Without one, the cached set stored by
// update_button_mappings is returned, using the same g10 or Xiaomi slot rule as engine().
quelto::model::ButtonMappings WindowsPlatformBackend::engine_mappings(RemoteModel model) const {
  if (auto e = engine(model)) return e->mappings();
  std::lock_guard lock(engines_m_);
  return model == RemoteModel::g10 ? g10_mappings_ : xiaomi_mappings_;
}

quelto::model::KeyGateStatus WindowsPlatformBackend::engine_status(RemoteModel model) const {
  if (auto e = engine(model)) return e->status();
  // No engine runs: only the installed mapping set's switch is known.
  quelto::model::KeyGateStatus status;
  status.enabled = engine_mappings(model).enabled;
  return status;
}

// Without a platform, prints a WindowsPlatform struct filled with default connection and audio
// snapshots, so the text keeps the same shape.
std::string WindowsPlatformBackend::debug_text() const {
  if (auto p = platform()) return p->debug_text();
  quelto::model::DebugStruct d("WindowsPlatform");
  d.raw("connection", quelto::model::debug_text(quelto::model::ConnectionSnapshot{}));
  d.raw("audio", quelto::model::debug_text(quelto::model::AudioSnapshot{}));
  return std::move(d).finish();
}

// --- Remote link and connection pool ---

quelto::model::MultiRemoteSnapshot WindowsPlatformBackend::remote_pool_snapshot() const {
  auto p = platform();
  if (!p || !p->connection_pool) return absent_.remote_pool_snapshot();
  return p->connection_pool->pool_snapshot();
}

PlatformResult<void> WindowsPlatformBackend::set_multi_connection(bool enabled) {
  auto p = platform();
  // Missing pool and missing platform are treated alike and both go to absent_.
  if (!p || !p->connection_pool) return absent_.set_multi_connection(enabled);
  return p->connection_pool->set_multi_connection(enabled);
}

PlatformResult<quelto::model::ConnectionSnapshot> WindowsPlatformBackend::disconnect_pool_device(std::string device_id) {
  auto p = platform();
  if (!p || !p->connection_pool) return absent_.disconnect_pool_device(std::move(device_id));
  auto disconnected = p->connection_pool->disconnect_device(std::move(device_id));
  // The answer is the disconnected remote's own snapshot, as its worker left it.
  if (disconnected) stop_unused_key_helpers(*p);
  return disconnected;
}

PlatformResult<void> WindowsPlatformBackend::set_t1_voice_active(bool active) {
  auto p = platform();
  if (!p || !p->connection_pool) return absent_.set_t1_voice_active(active);
  return p->connection_pool->set_t1_voice_active(active);
}

std::shared_ptr<void> WindowsPlatformBackend::shared_state() const {
  if (auto p = platform()) return p->voice_usage;
  return absent_.shared_state();
}

quelto::model::RuntimeSnapshot WindowsPlatformBackend::runtime_snapshot() const {
  // Each source calls back into this backend, so every field passes through the same fallbacks as
  // the public calls. The lambdas capture this and live only for this call.
  const model::RuntimeSnapshotSources sources{
      .connection = [this] { return connection_snapshot(); },
      .audio = [this] { return audio_snapshot(); },
      .raw_input = [this] { return raw_input_snapshot(); },
      .send_input = [this] { return send_input_snapshot(); },
      .button_mapping = [this](RemoteModel model) { return engine_status(model); },
  };
  return model::take_runtime_snapshot(sources, snapshot_checkpoint_, log_);
}

PlatformResult<std::vector<quelto::model::PairedRemoteCandidate>> WindowsPlatformBackend::scan_remotes() {
  // The scan initialises the Windows Runtime for this thread itself.
  return link_.scan_remotes ? link_.scan_remotes() : windows::scan_remotes();
}

quelto::model::ConnectionSnapshot WindowsPlatformBackend::connection_snapshot() const {
  if (auto p = platform()) return p->connection_snapshot();
  return {};
}

PlatformResult<quelto::model::ConnectionSnapshot> WindowsPlatformBackend::connect_device(std::string device_id) {
  // The model is resolved before the platform is looked at, and a resolution error is returned
  // unchanged.
  auto model = link_.resolve_remote_model ? link_.resolve_remote_model(device_id)
                                          : windows::resolve_remote_model(device_id);
  if (!model) return base::fail(std::move(model).error());
  // Refused before anything is stopped.
  if (*model != RemoteModel::rc001) return base::fail(PlatformError::atvv_protocol(std::string(kOnlyRc001Message)));

  auto p = platform();
  if (!p) return absent_.connect_device(std::move(device_id));
  // The flag is read afresh for each decision, each time under the pool's lock and acted on
  // after it is released.
  if (!multi_remote_mode(*p) || !xiaomi_connected(*p)) p->raw_input_manual_stop->store(false);
  // In single-remote mode, every key path is stopped before the pool is asked. A failed raw-input
  // stop ends the connect with that error, and the pool is not touched.
  if (!multi_remote_mode(*p)) {
    stop_q5_mapping();
    stop_helper(p->g10_keys_helper);
    stop_helper(p->enhanced_keys_helper);
    if (auto stopped = stop_raw_input_listener(*p); !stopped) return base::fail(std::move(stopped).error());
  }
  // Unlike the earlier fallbacks, a missing pool at this point is reported as
  // ble_worker_unavailable, after the stops above have already happened.
  if (!p->connection_pool) return base::fail(PlatformError::ble_worker_unavailable());
  return p->connection_pool->connect(std::move(device_id));
}

PlatformResult<quelto::model::ConnectionSnapshot> WindowsPlatformBackend::disconnect_remotes() {
  auto p = platform();
  if (!p) return absent_.disconnect_remotes();
  // Only the Q5 mapping and the G10 helper are stopped up front. The enhanced helper is left to
  // stop_unused_key_helpers after a successful disconnect.
  if (!multi_remote_mode(*p)) {
    stop_q5_mapping();
    stop_helper(p->g10_keys_helper);
  }
  if (!p->connection_pool) return base::fail(PlatformError::ble_worker_unavailable());
  auto disconnected = p->connection_pool->disconnect_all();
  // Helpers are stopped only when the disconnect succeeded; a failed disconnect leaves them as
  // they were.
  if (disconnected) stop_unused_key_helpers(*p);
  return disconnected;
}

PlatformResult<quelto::model::ConnectionSnapshot> WindowsPlatformBackend::schedule_saved_remote_restore(
    std::string device_id) {
  auto p = platform();
  if (!p || !p->connection_pool) return absent_.schedule_saved_remote_restore(std::move(device_id));
  // The log line is written before the pool accepts the request, so it appears even when the
  // restore then fails.
  log_("remote_restore phase=scheduled source=saved_device");
  return p->connection_pool->restore_saved(std::move(device_id));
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

// --- Raw input: the listener with its status cell and the manual stop flag ---

quelto::model::RawInputStatus WindowsPlatformBackend::raw_input_snapshot() const {
  // A live platform is taken to always have a raw_input_status cell; it is read without a null
  // check.
  if (auto p = platform()) return p->raw_input_status->get();
  return absent_.raw_input_snapshot();
}

PlatformResult<quelto::model::RawInputStatus> WindowsPlatformBackend::user_start_raw_input() {
  auto p = platform();
  if (!p) return absent_.user_start_raw_input();
  // The flag is cleared even when the listener is then kept off, so a later
  // set_raw_input_enabled(true) may start it.
  p->raw_input_manual_stop->store(false);
  // Without a Xiaomi remote, a remote whose keys come another way keeps the listener off.
  if (!xiaomi_connected(*p)) {
    // Example: with no rc001 or rc003 connected and g10 as the active model, the listener is
    // stopped and its status returned. With an rc001 connected, the listener is started whatever
    // the active model is.
    const RemoteModel active = p->connection_snapshot().remote_model;
    if (active == RemoteModel::g10 || active == RemoteModel::t1 || active == RemoteModel::q5) {
      return stop_raw_input_listener(*p);
    }
  }
  return start_raw_input_listener(*p);
}

PlatformResult<quelto::model::RawInputStatus> WindowsPlatformBackend::user_stop_raw_input() {
  auto p = platform();
  if (!p) return absent_.user_stop_raw_input();
  // While the flag is set, set_raw_input_enabled(true) does nothing, until user_start_raw_input or
  // connect_device clears it.
  p->raw_input_manual_stop->store(true);
  return stop_raw_input_listener(*p);
}

PlatformResult<void> WindowsPlatformBackend::set_raw_input_enabled(bool enabled) {
  using quelto::model::RawInputPhase;
  auto p = platform();
  if (!p) return absent_.set_raw_input_enabled(enabled);
  // The phase is read once, and the decision below uses that value.
  const RawInputPhase phase = p->raw_input_status->get().phase;
  // A failed start or stop is the answer; the status it leaves is the listener's own.
  auto outcome = [](PlatformResult<quelto::model::RawInputStatus> switched) -> PlatformResult<void> {
    if (!switched) return base::fail(std::move(switched).error());
    return {};
  };
  // Enabling starts the listener only from stopped or failed and only if the user has not stopped
  // it. Example: phase ready with the flag clear returns success without calling start.
  if (enabled) {
    if (p->raw_input_manual_stop->load()) return {};
    if (phase == RawInputPhase::stopped || phase == RawInputPhase::failed) return outcome(start_raw_input_listener(*p));
    return {};
  }
  // Disabling stops the listener only from ready or awaiting; stopped and failed are already off.
  if (phase == RawInputPhase::ready || phase == RawInputPhase::awaiting) return outcome(stop_raw_input_listener(*p));
  return {};
}

// --- Synthetic input and applications ---

quelto::model::SendInputStatus WindowsPlatformBackend::send_input_snapshot() const {
  auto p = platform();
  if (p && p->send_input) return p->send_input->send_input_status_snapshot();
  return absent_.send_input_snapshot();
}

PlatformResult<quelto::model::SendInputStatus> WindowsPlatformBackend::shortcut_action(
    std::vector<quelto::model::KeyCode> keys) {
  auto p = platform();
  if (!p || !p->send_input) return absent_.shortcut_action(std::move(keys));
  return p->send_input->execute_shortcut(std::move(keys));
}

PlatformResult<quelto::model::SendInputStatus> WindowsPlatformBackend::scroll_wheel(
    quelto::model::ScrollDirection direction, std::uint16_t steps) {
  auto p = platform();
  if (!p || !p->send_input) return absent_.scroll_wheel(direction, steps);
  return p->send_input->send_mouse_wheel(direction, steps);
}

PlatformResult<quelto::model::SendInputStatus> WindowsPlatformBackend::perform_mouse_action(
    quelto::model::ButtonAction action) {
  auto p = platform();
  if (!p || !p->send_input) return absent_.perform_mouse_action(std::move(action));
  // Only the click and move alternatives are sent; every other ButtonAction is answered with
  // send_input_failed.
  if (const auto* click = std::get_if<quelto::model::MouseClickAction>(&action)) {
    return p->send_input->send_mouse_click(click->kind);
  }
  if (const auto* move = std::get_if<quelto::model::MouseMoveAction>(&action)) {
    return p->send_input->send_mouse_move(move->direction, move->distance);
  }
  return base::fail(PlatformError::send_input_failed("unsupported mouse action"));
}

std::vector<quelto::model::PresetAppEntry> WindowsPlatformBackend::preset_apps() const {
  return quelto::windows::collect_preset_apps();
}

PlatformResult<void> WindowsPlatformBackend::launch_app_target(std::string target) {
  // A launcher error string is wrapped as send_input_failed carrying that message.
  auto launched = quelto::windows::launch_open_app_action(target);
  if (!launched) return base::fail(PlatformError::send_input_failed(std::move(launched).error()));
  return {};
}

MessageResult<std::vector<quelto::model::CustomAppPick>> WindowsPlatformBackend::registered_apps() const {
  return quelto::windows::request_registered_apps();
}

MessageResult<void> WindowsPlatformBackend::open_folder(std::string path) {
  return quelto::windows::open_path_with_launcher(path);
}

// --- Voice-hold chord ---

std::optional<quelto::model::KeyChord> WindowsPlatformBackend::voice_hold_hotkey() const {
  if (auto p = platform()) return p->voice_hold_hotkey->get();
  return absent_.voice_hold_hotkey();
}

void WindowsPlatformBackend::set_voice_hold_hotkey_value(std::optional<quelto::model::KeyChord> chord) {
  // The set goes to the platform's hotkey cell when one exists, and to absent_ otherwise.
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
  auto p = platform();
  if (!p) return absent_.start_g10_keys(std::move(interpreter_path), std::move(script_path));
  // The G10 helper starts only while a G10 is connected and its mapping set is enabled; otherwise
  // the call fails with kG10NotReadyMessage before anything is stopped.
  if (!pool_model_connected(*p, RemoteModel::g10) || !engine_mappings(RemoteModel::g10).enabled) {
    return base::fail(std::string(kG10NotReadyMessage));
  }
  if (!multi_remote_mode(*p)) stop_helper(p->enhanced_keys_helper);
  // Raw input is stopped unless an rc001 or rc003 is connected. A failed stop ends the call with
  // the error's display text.
  if (!xiaomi_connected(*p)) {
    if (auto stopped = stop_raw_input_listener(*p); !stopped) return base::fail(stopped.error().display_text());
  }
  if (!p->g10_keys_helper) return base::fail(std::string(kKeyHelperUnavailable));
  // The link holds the pool and the engine, never the platform object: the link thread
  // must not end up releasing the platform that owns its controller.
  auto pool = p->connection_pool;
  auto g10_engine = p->g10_engine;
  // Without a G10 engine, the queue is an empty EngineSender. present checks, each time it is
  // called, that the pool still has a G10 and that the engine's mappings are enabled.
  windows::KeyHelperStart start{
      .runtime_path = std::move(interpreter_path),
      .script_path = std::move(script_path),
      .queue = g10_engine ? g10_engine->sender() : windows::EngineSender{},
      .present =
          [pool, g10_engine] {
            return pool && pool->model_connected(RemoteModel::g10) && g10_engine && g10_engine->mappings().enabled;
          },
      .takeover = true,
      .q5_mode = false,
  };
  if (auto started = p->g10_keys_helper->start(std::move(start)); !started) return base::fail(std::move(started).error());
  return p->g10_keys_helper->status();
}

void WindowsPlatformBackend::stop_enhanced_keys() {
  auto p = platform();
  if (p && p->enhanced_keys_helper) p->enhanced_keys_helper->stop();
}

MessageResult<quelto::model::KeyHelperStatus> WindowsPlatformBackend::start_enhanced_keys(std::string interpreter_path,
                                                                                          std::string script_path) {
  auto p = platform();
  // In single-remote mode the G10 helper is stopped even when the enhanced helper turns out to be
  // unavailable and the call falls back to absent_.
  if (p && !multi_remote_mode(*p)) stop_helper(p->g10_keys_helper);
  if (!p || !p->enhanced_keys_helper) {
    return absent_.start_enhanced_keys(std::move(interpreter_path), std::move(script_path));
  }
  auto pool = p->connection_pool;
  // present holds only the pool and is true while an rc001 or rc003 is connected. The queue goes
  // to the shared Xiaomi engine, or is an empty sender when that engine is missing.
  windows::KeyHelperStart start{
      .runtime_path = std::move(interpreter_path),
      .script_path = std::move(script_path),
      .queue = p->xiaomi_engine ? p->xiaomi_engine->sender() : windows::EngineSender{},
      .present =
          [pool] {
            return pool && (pool->model_connected(RemoteModel::rc001) || pool->model_connected(RemoteModel::rc003));
          },
      .takeover = false,
      .q5_mode = false,
  };
  if (auto started = p->enhanced_keys_helper->start(std::move(start)); !started) {
    return base::fail(std::move(started).error());
  }
  return p->enhanced_keys_helper->status();
}

// --- Button-mapping engines ---

MessageResult<void> WindowsPlatformBackend::apply_scene_for_active_remote(quelto::model::ButtonMappings mappings,
                                                                          SceneCompletion completion) {
  // The active model is read at call time, and the scene goes to the engine that model maps to.
  return apply_scene_for_model(active_model(), std::move(mappings), std::move(completion));
}

void WindowsPlatformBackend::update_button_mappings(RemoteModel model, quelto::model::ButtonMappings mappings) {
  // With an engine, the mappings go into it and the cache is left as it is. Without one, only the
  // cached slot for that model changes.
  if (auto e = engine(model)) {
    e->install_mappings(std::move(mappings));
    return;
  }
  std::lock_guard lock(engines_m_);
  (model == RemoteModel::g10 ? g10_mappings_ : xiaomi_mappings_) = std::move(mappings);
}

MessageResult<void> WindowsPlatformBackend::apply_scene_for_model(RemoteModel model,
                                                                  quelto::model::ButtonMappings mappings,
                                                                  SceneCompletion completion) {
  auto e = engine(model);
  if (!e) return absent_.apply_scene_for_model(model, std::move(mappings), std::move(completion));
  windows::SceneCommit commit;
  // The completion's error becomes the optional string that SceneCommit returns, and success
  // becomes nullopt. An empty completion leaves commit default-constructed.
  if (completion) {
    commit = [completion = std::move(completion)]() -> std::optional<std::string> {
      auto done = completion();
      if (!done) return std::move(done.error());
      return std::nullopt;
    };
  }
  return e->request_scene(std::move(mappings), std::move(commit));
}

bool WindowsPlatformBackend::model_connected(RemoteModel model) const {
  auto p = platform();
  return p && pool_model_connected(*p, model);
}

quelto::model::ButtonMappings WindowsPlatformBackend::button_mappings() const { return engine_mappings(active_model()); }

void WindowsPlatformBackend::update_active_button_mappings(quelto::model::ButtonMappings mappings) {
  update_button_mappings(active_model(), std::move(mappings));
}

quelto::model::KeyGateStatus WindowsPlatformBackend::button_mapping_snapshot() const {
  return engine_status(active_model());
}

void WindowsPlatformBackend::set_button_action_sink(ButtonEventSink sink) {
  // One callback sees every edge: the engines' merged edges and the other key paths'.
  windows::add_button_event_listener(sink);
  // rc001 and g10 stand for the two engines, since engine() maps rc001 to xiaomi_engine. Each
  // engine that exists gets a copy of the sink, and absent_ receives the sink as well.
  for (RemoteModel model : {RemoteModel::rc001, RemoteModel::g10}) {
    if (auto e = engine(model)) e->add_edge_sink(sink);
  }
  absent_.set_button_action_sink(std::move(sink));
}

void WindowsPlatformBackend::set_button_event_sink(GestureSink sink) {
  // The gesture sink goes to the same two engines, and absent_ keeps the moved original.
  for (RemoteModel model : {RemoteModel::rc001, RemoteModel::g10}) {
    if (auto e = engine(model)) e->add_gesture_sink(sink);
  }
  absent_.set_button_event_sink(std::move(sink));
}

PlatformResult<void> WindowsPlatformBackend::shutdown_backend(std::chrono::nanoseconds time_limit) {
  // With no platform left there is nothing to stop, so shutdown reports success at once.
  if (auto p = platform()) return p->shutdown_backend(time_limit);
  return {};
}

}  // namespace quelto::app
