#pragma once
// A button mapping engine: the long-lived thread between a remote button going down or up
// and a gesture being fired. It merges the key reports of several input paths into one
// press and release edge per button, hands each edge to its edge sinks, lets a pending
// alarm confirmation take the `ok` button, feeds the gesture recogniser, fires the
// recognised gestures through the input action runner behind the injection gate, and
// switches mappings when a scene changes. The platform runs two: the Xiaomi engine (raw
// input, key gate, enhanced keys; every model but g10) and the G10 engine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/key_input_status.h"
#include "quelto-model/remote_button.h"
#include "quelto-windows/input/input_action_runner.h"
#include "quelto-windows/keys/alarm_press.h"
#include "quelto-windows/keys/engine_message.h"
#include "quelto-windows/link/voice_key_state.h"
#include "quelto-windows/platform/components.h"
#include "quelto-windows/platform/shared_cells.h"

namespace quelto::windows {

enum class EngineKind { xiaomi, g10 };

inline constexpr std::string_view kXiaomiEngineThreadName = "quelto-button-mapping-xiaomi";
inline constexpr std::string_view kG10EngineThreadName = "quelto-button-mapping-g10";
// Bound actions that launch or wait run on a thread of their own per engine, so that the
// gesture timing of other buttons never stalls behind them.
inline constexpr std::string_view kXiaomiLaunchThreadName = "quelto-button-mapping-xiaomi-launch";
inline constexpr std::string_view kG10LaunchThreadName = "quelto-button-mapping-g10-launch";

// How long a scene request waits for the engine to take it up, and then again for its
// answer once the engine runs its commit step; and how long the engine's stop waits for a
// launch still running.
inline constexpr std::chrono::seconds kEngineRequestTimeLimit{30};
inline constexpr std::chrono::seconds kLaunchStopTimeLimit{5};

inline constexpr std::string_view kEngineStoppedText = "按键引擎已停止";
inline constexpr std::string_view kEngineNoAnswerText = "按键引擎未返回结果";
inline constexpr std::string_view kGestureBusyText = "按键手势尚未结束，场景未切换";
inline constexpr std::string_view kGateRefusalText = "按键映射门控未运行，已保持观察模式（不注入，避免双输入）";

// The remote's own key tables (virtual key / scan code and HID usage to button).
struct RemoteKeyTables {
  std::function<std::optional<model::RemoteButton>(std::uint16_t make_code, std::uint16_t virtual_key)> for_key;
  std::function<std::optional<model::RemoteButton>(std::uint16_t usage)> for_hid_usage;
};

struct MappingEngineOptions {
  EngineKind kind = EngineKind::xiaomi;
  InputActionRunner runner;
  std::shared_ptr<VoiceUsage> voice_usage;         // the shared button-press counter; may be null
  std::shared_ptr<RawInputStatusCell> edge_status;  // null: a record of the engine's own
  RemoteKeyTables keys;                             // empty: no keyboard or HID key maps to a button
  base::Clock* clock = nullptr;                     // null: the process-wide clock
  KeyGateState* gate = nullptr;                     // null: the process-wide key gate values
  AlarmConfirmationCache* alarm = nullptr;          // null: the process-wide cache
  std::function<void()> tv_pressed;                 // empty: the lock guard's Tv flag
  std::function<void(std::string)> log;             // empty: the diagnostic log
  // The Xiaomi engine installs the key gate's edge sink (once per process).
  bool install_gate_edge_sink = true;
  std::chrono::nanoseconds request_time_limit = kEngineRequestTimeLimit;
  std::chrono::nanoseconds launch_stop_limit = kLaunchStopTimeLimit;
};

// The engine's own status; the platform's snapshot adds the key gate's values.
struct EngineStatus {
  std::uint64_t fired_gestures = 0;
  std::optional<model::FiredGesture> last_fired;
  std::optional<std::string> last_error;
};

class MappingEngine;

// Starts one engine: its mappings start enabled without actions, its status empty. A
// thread that cannot be spawned leaves an engine that refuses every request as stopped.
std::shared_ptr<MappingEngine> start_button_mapping_engine(MappingEngineOptions options);

class MappingEngine final : public ButtonMappingEngine {
 public:
  struct Shared;

  explicit MappingEngine(std::shared_ptr<Shared> shared);
  // Stops the engine: Shutdown, then joins its thread.
  ~MappingEngine() override;
  MappingEngine(const MappingEngine&) = delete;
  MappingEngine& operator=(const MappingEngine&) = delete;

  EngineSender sender() const override;
  void install_mappings(model::ButtonMappings mappings) override;
  model::ButtonMappings mappings() const override;
  base::Expected<void, std::string> request_scene(model::ButtonMappings mappings, SceneCommit commit) override;
  model::KeyGateStatus status() const override;
  void add_edge_sink(std::function<void(const model::ButtonEvent&)> sink) override;
  void add_gesture_sink(std::function<void(const model::FiredGesture&)> sink) override;

  EngineStatus engine_status() const;
  bool has_thread() const;
  // Sends Shutdown and joins the thread (and, a bounded time, its launch thread); later
  // requests fail as stopped.
  void stop();

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quelto::windows
