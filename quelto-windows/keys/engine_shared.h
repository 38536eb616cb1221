#pragma once
// What an engine's handle, its thread and its launch thread share: the options with their
// process-wide defaults filled in, the engine mappings, the status, the two sink lists,
// and the thread handles. Internal to the mapping engine.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/thread.h"
#include "quelto-windows/keys/button_mapping_engine.h"

namespace quelto::windows {

using EdgeSinkFn = std::function<void(const model::ButtonEvent&)>;
using GestureSinkFn = std::function<void(const model::FiredGesture&)>;

struct MappingEngine::Shared {
  explicit Shared(MappingEngineOptions o);

  MappingEngineOptions options;
  base::Clock& clock;
  KeyGateState& gate;
  AlarmConfirmationCache& alarm;

  void log(std::string line) const;
  bool xiaomi() const { return options.kind == EngineKind::xiaomi; }

  model::ButtonMappings read_mappings() const {
    std::shared_lock lock(mappings_m);
    return mappings;
  }
  bool mappings_enabled() const {
    std::shared_lock lock(mappings_m);
    return mappings.enabled;
  }
  // Writes the key gate's mapping flag and masks from a set (the Xiaomi engine only).
  void publish_gate_config(const model::ButtonMappings& m) const;

  void set_last_error(std::string text) {
    std::lock_guard lock(status_m);
    status.last_error = std::move(text);
  }

  mutable std::shared_mutex mappings_m;
  model::ButtonMappings mappings;
  mutable std::mutex status_m;
  EngineStatus status;
  mutable std::shared_mutex edge_sinks_m;
  std::vector<EdgeSinkFn> edge_sinks;
  mutable std::shared_mutex gesture_sinks_m;
  std::vector<GestureSinkFn> gesture_sinks;

  // The handle's sending end; empty once the engine was stopped or never started.
  mutable std::mutex sender_m;
  EngineSender sender;
  std::mutex thread_m;
  std::optional<base::JoinHandle> thread;
};

// Bound actions that launch or wait (open_app), run one after another on a thread of the
// engine's own. Started on first use; its stop waits a bounded time for a launch still
// running and drops the ones not yet started.
class EngineLauncher {
 public:
  explicit EngineLauncher(std::shared_ptr<MappingEngine::Shared> shared);
  ~EngineLauncher();
  EngineLauncher(const EngineLauncher&) = delete;
  EngineLauncher& operator=(const EngineLauncher&) = delete;

  void launch(std::string target, std::string target_kind);
  void stop();

  struct State;

 private:
  std::shared_ptr<MappingEngine::Shared> shared_;
  std::shared_ptr<State> state_;
  base::StoppableThread thread_;  // its stop is State::stopping, set by stop()
};

// What one gesture firing works on: the engine's shared state, the thread's native-passed
// set (bit per button code) and its launcher.
struct FiringContext {
  MappingEngine::Shared& shared;
  std::uint32_t& native_passed;
  EngineLauncher& launcher;
};

// Records and reports the gesture, then, behind the injection gate, carries out the bound
// action. True when that action was a lock of the workstation that succeeded (terminal).
bool fire_button_gesture(FiringContext& ctx, model::RemoteButton button, model::ButtonTrigger trigger);

// The key the remote itself produces for a button (none for back, tv, power).
std::optional<model::KeyCode> native_key_of(model::RemoteButton button);

inline std::uint32_t button_bit(model::RemoteButton b) { return std::uint32_t{1} << static_cast<unsigned>(b); }

}  // namespace quelto::windows
