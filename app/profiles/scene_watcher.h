#pragma once
// The foreground scene watcher: once a second it looks at the connected remote, publishes
// its scene status, makes its model the document's active model, and switches its
// profile's current scene to the one the rules give the foreground application. A switch
// goes through the model's mapping engine with a commit check that re-reads the
// connection and the foreground and stores the switch, so engine and document change
// together or not at all. Also, once per run, the G10 key helper's restore after a G10
// connects.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/profiles/scene_service.h"
#include "app/profiles/scene_status.h"
#include "base/result.h"
#include "quelto-windows/input/scene_foreground.h"

namespace quelto::app {
class AppHandle;
}  // namespace quelto::app

namespace quelto::app::profiles {

inline constexpr std::string_view kSceneConditionsChanged = "场景条件已变化，暂不切换";
inline constexpr std::string_view kProfileSwitchedEvent = "remote-profile-switched";

// One reading of the foreground; unavailable when the reader failed.
using ForegroundSample = std::optional<windows::ForegroundApp>;

struct SceneWatcherDeps {
  SceneContext context;
  // Reads the foreground application.
  std::function<base::Expected<windows::ForegroundApp, std::string>()> read_foreground;
  // Emits "remote-profile-switched" with the model id (failures ignored).
  std::function<void(std::string_view model_id)> emit_switched;
  SceneStatusOutputs status;
  // Starts the G10 key helper's restore on a thread of its own, not waited for.
  std::function<void(settings::SettingsStore store, std::shared_ptr<PlatformBackend> platform)> restore_g10_helper;
};

// The watcher's state from tick to tick.
class SceneWatcher {
 public:
  enum class Next { go_on, stop };

  SceneWatcher() = default;

  // One tick after its sleep: takes the scene switching lock (stop when it is broken) and
  // decides the tick's steps under it; an engine request it decided on runs after the lock
  // is released (the request's commit step checks what the decision read). An activation
  // of the connected model is followed, in the same tick, by the steps for that model.
  Next tick(const SceneWatcherDeps& deps);

  // An engine request the locked part decided on.
  struct EngineStep;

 private:
  std::optional<EngineStep> tick_locked(const SceneWatcherDeps& deps);
  void finish_switch(const SceneWatcherDeps& deps, const EngineStep& step, bool switched);
  void restore_g10_helper(const SceneWatcherDeps& deps);

  bool g10_restore_handled_ = false;
  SceneStatusCache status_cache_;
};

// The thread body: until the application exits, sleeps a second and ticks with the
// application state of the moment.
void scene_watcher_loop(const AppHandle& app);

// Starts scene_watcher_loop on a detached unnamed thread; the system's refusal is the
// error.
base::Result<void> spawn_scene_foreground_thread(const AppHandle& app);

}  // namespace quelto::app::profiles
