#pragma once
// The scene status of the connected remote (its current scene's label, whether the Xiaomi
// return key is lost with its failed helper, its battery level), published on change to
// remote-scene-status.json in the shared folder, to the capsule window as
// "ai-capsule-scene-changed", to the tray tooltip, and to a process-wide copy the
// capsule status reads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json/value.h"
#include "quelto-model/remote_profiles.h"

namespace quelto::app {
class AppHandle;
}  // namespace quelto::app

namespace quelto::app::profiles {

inline constexpr std::string_view kSceneStatusFileName = "remote-scene-status.json";
inline constexpr std::string_view kCapsuleSceneChangedEvent = "ai-capsule-scene-changed";
inline constexpr std::string_view kCapsuleWindowLabel = "ai-capsule";
inline constexpr std::string_view kGlobalSceneLabel = "全局";

// What the publisher last published; owned by its one caller.
struct SceneStatusCache {
  bool published = false;
  std::optional<std::string> label;
  bool return_key_unavailable = false;
  std::optional<std::uint8_t> battery_level;
};

// Where a publication goes.
struct SceneStatusOutputs {
  std::filesystem::path folder;  // the shared folder
  std::uint32_t pid = 0;
  // Whether the capsule window exists; null: it does not.
  std::function<bool()> capsule_exists;
  // Sends the event to every window (failures ignored).
  std::function<void(std::string_view name, const std::string& json)> emit;
  // Hands the tooltip text to the window thread without waiting.
  std::function<void(std::string text)> post_tooltip;
  base::Clock* clock = nullptr;  // paces the file write's retries; null: the process-wide clock
};

// The running application's outputs: the shared folder, this process, the shell's windows
// and tray.
SceneStatusOutputs scene_status_outputs(const AppHandle& app);

// "全局" when the current scene is the global scheme, else the current scene's name, else
// none.
std::optional<std::string> active_scene_label(const model::Profile& profile);

// The tooltip of a status: "岚咏 · 按键：<label>" or "岚咏 · 遥控器未连接".
std::string scene_tooltip(const std::optional<std::string>& label);

// The status object {"battery_level","label","pid","return_key_unavailable"}.
base::json::Value scene_status_value(std::uint32_t pid, const std::optional<std::string>& label,
                                     bool return_key_unavailable, std::optional<std::uint8_t> battery_level);

// Publishes when something differs from the cache (or nothing was published yet). A
// folder that cannot be made or a file that cannot be written ends the publication and
// leaves the cache, so the next call tries again.
void publish_scene_status(const SceneStatusOutputs& outputs, SceneStatusCache& cache,
                          std::optional<std::string> label, bool return_key_unavailable,
                          std::optional<std::uint8_t> battery_level);

// The object last built by a publication of this process; none before the first.
std::optional<base::json::Value> current_capsule_scene_status();

// Forgets the last status (tests only).
void reset_capsule_scene_status_for_tests();

}  // namespace quelto::app::profiles
