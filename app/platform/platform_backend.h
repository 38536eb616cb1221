#pragma once
// PlatformBackend: the one way the application reaches the platform core (remote links,
// audio output, raw keyboard input of the remotes, synthetic input, the per-model
// button-mapping engines and the elevated key helpers). Setup creates one per process and
// shares it by std::shared_ptr; every entry may be called from any thread, also at the same
// time, and the implementation guards its own state. Entries that wait for a remote, a
// worker or a helper may block for seconds: callers on the async runtime call them from its
// blocking pool.
//
// The entries keep a fixed order. Failures come in three forms: a PlatformError (callers
// show its display text), a plain message text shown unchanged, or none.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "quelto-model/audio_status.h"
#include "quelto-model/button_action.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/injection_status.h"
#include "quelto-model/key_code.h"
#include "quelto-model/key_input_status.h"
#include "quelto-model/link_state.h"
#include "quelto-model/platform_error.h"
#include "quelto-model/remote_button.h"
#include "quelto-model/runtime_snapshot.h"

namespace quelto::app {

template <class T>
using PlatformResult = base::Expected<T, quelto::model::PlatformError>;
// Success, or a message text for the user.
template <class T>
using MessageResult = base::Expected<T, std::string>;

// The completion step of a scene request: runs once, after the engine took the mappings,
// and gives success or a message text (the callers record the scene in the profile store).
using SceneCompletion = std::function<MessageResult<void>()>;
// Receives every press and release edge; called on the platform's own threads.
using ButtonEventSink = std::function<void(const quelto::model::ButtonEvent&)>;
// Receives every gesture a button-mapping engine recognises; called on the platform's threads.
using GestureSink = std::function<void(const quelto::model::FiredGesture&)>;

class PlatformBackend {
 public:
  virtual ~PlatformBackend() = default;

  // Debug rendering: the implementation's name with its `connection` and `audio` now.
  virtual std::string debug_text() const = 0;

  // --- Remote link and connection pool ---
  // The pool snapshot {"enabled", "devices": [{"id", "connection"}]}, written in that
  // member order.
  virtual quelto::model::MultiRemoteSnapshot remote_pool_snapshot() const = 0;
  // Multi-connection mode: switching on is always refused; switching off is refused while
  // voice runs or other remotes are pooled.
  virtual PlatformResult<void> set_multi_connection(bool enabled) = 0;
  // Disconnects one pooled remote; gives the active connection afterwards.
  virtual PlatformResult<quelto::model::ConnectionSnapshot> disconnect_pool_device(std::string device_id) = 0;
  // T1/Q5 push-to-talk from the user interface.
  virtual PlatformResult<void> set_t1_voice_active(bool active) = 0;
  // Another holder of the platform's shared state record (nothing in the application
  // reads it).
  virtual std::shared_ptr<void> shared_state() const = 0;
  // The states of connection, audio, raw input and button mapping with the ready flags.
  virtual quelto::model::RuntimeSnapshot runtime_snapshot() const = 0;
  // The paired remotes offered for connection.
  virtual PlatformResult<std::vector<quelto::model::PairedRemoteCandidate>> scan_remotes() = 0;
  // The active connection; never fails.
  virtual quelto::model::ConnectionSnapshot connection_snapshot() const = 0;
  // Resolves the remote's model and connects it into the pool.
  virtual PlatformResult<quelto::model::ConnectionSnapshot> connect_device(std::string device_id) = 0;
  // Disconnects the selected remote (every remote outside multi-connection mode).
  virtual PlatformResult<quelto::model::ConnectionSnapshot> disconnect_remotes() = 0;
  // Has the pool reconnect the saved remote.
  virtual PlatformResult<quelto::model::ConnectionSnapshot> schedule_saved_remote_restore(std::string device_id) = 0;

  // --- Audio output (each waits at most 10 seconds for the worker) ---
  // The render endpoints the worker sees.
  virtual PlatformResult<std::vector<quelto::model::AudioEndpointEntry>> list_output_endpoints() = 0;
  // Makes the endpoint with that id the output.
  virtual PlatformResult<quelto::model::AudioSnapshot> select_output_endpoint(std::string endpoint_id) = 0;
  // Reselects the saved endpoint by its id and name.
  virtual PlatformResult<quelto::model::AudioSnapshot> restore_output_endpoint(std::string endpoint_id,
                                                                       std::string endpoint_name) = 0;
  // The audio output's state; never fails.
  virtual quelto::model::AudioSnapshot audio_snapshot() const = 0;

  // --- Raw input ---
  // The raw-input listener's status; never fails.
  virtual quelto::model::RawInputStatus raw_input_snapshot() const = 0;
  // Clears the manual-stop flag, then starts the listener (or stops it when only a
  // G10, T1 or Q5 is there); gives the listener's status afterwards.
  virtual PlatformResult<quelto::model::RawInputStatus> user_start_raw_input() = 0;
  // Sets the manual-stop flag, then stops the listener.
  virtual PlatformResult<quelto::model::RawInputStatus> user_stop_raw_input() = 0;

  // --- Synthetic input and applications ---
  // The synthetic input's status; never fails.
  virtual quelto::model::SendInputStatus send_input_snapshot() const = 0;
  // Presses and releases the chord's keys once.
  virtual PlatformResult<quelto::model::SendInputStatus> shortcut_action(std::vector<quelto::model::KeyCode> keys) = 0;
  // Turns the mouse wheel by `steps` notches.
  virtual PlatformResult<quelto::model::SendInputStatus> scroll_wheel(quelto::model::ScrollDirection direction,
                                                              std::uint16_t steps) = 0;
  // Performs a mouse_click or mouse_move action; any other is refused with "unsupported mouse
  // action" (SendInput form).
  virtual PlatformResult<quelto::model::SendInputStatus> perform_mouse_action(quelto::model::ButtonAction action) = 0;
  // The preset applications; a failed scan gives an empty list. Blocking (it may wait for
  // the registered-application scan): never called on the command thread.
  virtual std::vector<quelto::model::PresetAppEntry> preset_apps() const = 0;
  // Opens an open_app target; a launcher failure comes as its text unchanged.
  virtual PlatformResult<void> launch_app_target(std::string target) = 0;
  // The applications the shell lists as installed (one scan at a time, at most about 15 s);
  // blocking. Unless a backend has the scan: "the registered-application scan is not
  // available in this build".
  virtual MessageResult<std::vector<quelto::model::CustomAppPick>> registered_apps() const {
    return base::fail(std::string("the registered-application scan is not available in this build"));
  }
  // Opens an existing folder in the file manager ("目录不存在" for a missing one); blocking.
  virtual MessageResult<void> open_folder(std::string path) {
    (void)path;
    return base::fail(std::string("the application launcher is not available in this build"));
  }

  // --- Voice-hold chord ---
  // The voice-hold chord the platform holds now.
  virtual std::optional<quelto::model::KeyChord> voice_hold_hotkey() const = 0;
  // Replaces the voice-hold chord; none clears it.
  virtual void set_voice_hold_hotkey_value(std::optional<quelto::model::KeyChord> chord) = 0;

  // --- Elevated key helpers ---
  // The enhanced-keys helper's status.
  virtual quelto::model::KeyHelperStatus enhanced_helper_status() const = 0;
  // The G10 helper's status.
  virtual quelto::model::KeyHelperStatus g10_helper_status() const = 0;
  // Stops the G10 helper.
  virtual void stop_g10_keys() = 0;
  // Starts the G10 helper; refused unless a G10 is connected with its mapping set enabled.
  virtual MessageResult<quelto::model::KeyHelperStatus> start_g10_keys(std::string interpreter_path,
                                                               std::string script_path) = 0;
  // Stops the enhanced-keys helper.
  virtual void stop_enhanced_keys() = 0;
  // Starts the enhanced-keys helper.
  virtual MessageResult<quelto::model::KeyHelperStatus> start_enhanced_keys(std::string interpreter_path,
                                                                    std::string script_path) = 0;

  // --- Button-mapping engines (the G10 engine for g10, the other engine for every other
  // model, unknown included) ---
  // As apply_scene_for_model, for the engine of the active remote (nothing in the
  // application calls it).
  virtual MessageResult<void> apply_scene_for_active_remote(quelto::model::ButtonMappings mappings,
                                                            SceneCompletion completion) = 0;
  // Installs the mapping set into the engine of that model.
  virtual void update_button_mappings(quelto::model::RemoteModel model, quelto::model::ButtonMappings mappings) = 0;
  // Hands mappings and completion step to the engine as one request and waits for its
  // reply ("按键引擎已停止" when the engine takes no requests, "按键引擎未返回结果" when it
  // ends without replying).
  virtual MessageResult<void> apply_scene_for_model(quelto::model::RemoteModel model, quelto::model::ButtonMappings mappings,
                                                    SceneCompletion completion) = 0;
  // Switches the raw-input listener on or off when the rules allow; a failed start or stop
  // is returned (the listener's status is read with raw_input_snapshot).
  virtual PlatformResult<void> set_raw_input_enabled(bool enabled) = 0;
  // Whether a pooled remote of that model is ready, streaming or draining.
  virtual bool model_connected(quelto::model::RemoteModel model) const = 0;
  // The mapping set of the active remote's engine.
  virtual quelto::model::ButtonMappings button_mappings() const = 0;
  // As update_button_mappings, for the engine of the active remote (nothing in the
  // application calls it).
  virtual void update_active_button_mappings(quelto::model::ButtonMappings mappings) = 0;
  // The status of the active remote's engine.
  virtual quelto::model::KeyGateStatus button_mapping_snapshot() const = 0;
  // Adds a receiver of every press and release edge; sinks are only ever added.
  virtual void set_button_action_sink(ButtonEventSink sink) = 0;
  // Adds a receiver of every recognised gesture to both engines.
  virtual void set_button_event_sink(GestureSink sink) = 0;

  // Shutdown: stops the Q5 mapping and both key helpers, then shuts every pooled connection
  // down within one shared deadline; gives the last connection failure, if any.
  virtual PlatformResult<void> shutdown_backend(std::chrono::nanoseconds time_limit) = 0;

  // End of the process: releases the platform's components now, on the calling thread (the
  // main thread, once the event loop has ended), instead of whenever the last holder lets
  // go. A call still running keeps what it uses until it returns; later calls answer as if
  // no component were there. Not one of the platform operations above.
  virtual void release_components() {}
};

}  // namespace quelto::app
