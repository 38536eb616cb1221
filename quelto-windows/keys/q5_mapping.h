#pragma once
// The Q5 remote's key mapping. Native: the T1 listener in Q5 mode shows its keys and the
// consumer-mapping worker maps its consumer keys. Takeover ("Q5 全键接管"): a helper started
// through the key-helper link reads the Q5's keys itself and reports the set held; the
// takeover loop (an unnamed thread) turns those sets into edges, gestures and bound actions.
// Also the probe of the paired Q5 ("BT Keyboard") and the re-sync that keeps the
// consumer-mapping worker in step with the bindings and the takeover.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/key_input_status.h"
#include "quelto-model/remote_button.h"
#include "quelto-windows/input/input_action_runner.h"
#include "quelto-windows/keys/button_gestures.h"
#include "quelto-windows/keys/engine_message.h"
#include "quelto-windows/keys/t1_input.h"
#include "winport/win_error.h"
#include "winport/world.h"

namespace quelto::windows {

inline constexpr std::string_view kQ5DeviceName = "BT Keyboard";
inline constexpr std::string_view kSeveralQ5Text = "存在多个 BT Keyboard，无法确定 Q5；未选择任何设备";
inline constexpr std::string_view kProgramExitingText = "程序正在退出";
inline constexpr std::string_view kConnectQ5AndEnableText = "请先连接 Q5 并开启自定义按键";

// The paired Q5: none → {false, false}; several → E_FAIL with kSeveralQ5Text; else paired
// and whether it is connected. Windows Runtime failures are passed up.
winport::WinResult<model::Q5DeviceStatus> probe_q5_device(winport::World& w = winport::world());

// The Q5's helper, as the takeover drives it. `start` starts the helper link in takeover
// and Q5 mode with the interpreter and script, sending its reports to `reports` and asking
// `presence` on every round; it answers once the helper has started (or failed to).
class Q5HelperLink {
 public:
  virtual ~Q5HelperLink() = default;
  virtual model::KeyHelperStatus status() const = 0;
  virtual base::Expected<void, std::string> start(const std::string& runtime_path, const std::string& script_path,
                                                  EngineSender reports, std::function<bool()> presence) = 0;
  // Stops the helper; nothing when it is not running.
  virtual void stop() = 0;
  // Records a failed start (phase "failed", the text as detail, not running).
  virtual void set_failed(const std::string& detail) = 0;
};

// The Q5 helper this build uses: installed once by the key-helper side. Until then a
// stand-in answers as a helper that is not there: stopped, and every start refused with
// kQ5HelperNotAvailableText.
inline constexpr std::string_view kQ5HelperNotAvailableText = "the Q5 key helper is not available in this build";
void set_q5_helper_link(std::shared_ptr<Q5HelperLink> link);

// The Q5 helper's status (get_q5_keys_status); creates the takeover state on first use.
model::KeyHelperStatus q5_keys_status();

// Starts (or restarts) the takeover: "程序正在退出" once the platform shuts down, "请先连接
// Q5 并开启自定义按键" when `presence` is false, or the helper's own failure text.
base::Expected<void, std::string> set_q5_mapping_enabled(const std::string& runtime_path,
                                                         const std::string& script_path,
                                                         std::function<bool()> presence);
// Stops the helper, joins the loop, clears the takeover flag and re-syncs.
void stop_q5_mapping();

// Keeps the consumer-mapping worker in step: stopped while no Q5 is served... restarted
// when a Q5 is served, the bindings are enabled and no takeover runs.
base::Expected<void, std::string> resync_model_key_mappings();

// Runs the bound action of (button, trigger) in `bindings` through `runner`, logging
// "q5_mapping button=.. trigger=.. result=ok|failed"; a disabled cell does nothing.
void fire_model_binding(const InputActionRunner& runner, const model::ButtonMappings& bindings,
                        model::RemoteButton button, model::ButtonTrigger trigger);

// The Q5's keys as gestures, for the takeover loop and the consumer-mapping worker alike:
// volume_up and volume_down never auto-repeat.
GestureRecognizer q5_gesture_recognizer(const model::ButtonMappings& bindings);

// A runner of its own (its own SendInput backend, so its status is its own) with the
// application launcher, for the loops that fire the Q5's and T1's bindings.
InputActionRunner new_private_action_runner();

// Releases of the buttons only in `old_set` (ascending), then presses of those only in
// `new_set` (ascending).
ButtonEdges held_set_edges(const std::set<model::RemoteButton>& old_set, const std::set<model::RemoteButton>& new_set);

// Installs the re-sync as the bindings table's hook (apply_button_bindings). Once per
// process; the platform's start calls it.
void install_model_key_resync();

// Tests only: a fresh process's takeover state (no helper installed, no loop).
void reset_q5_mapping_for_tests();

}  // namespace quelto::windows
